/* Anchor of the shared library target; the units come from the core archive. */
int harlix_library_anchor;
