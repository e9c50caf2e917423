/*
 * Creates components on a form, supplies the default behaviour of component editors, and stores
 * the palette and editor registrations that design packages make. LoadDesignPackage points
 * gLoading at a registry while the package's Register procedure runs; the free registration
 * functions forward to that registry and throw when none is set. Lookups later read the stored
 * entries, and among equal matches the latest one wins.
 */
#include "IdeDesign.h"

#include "RtlSysUtils.h"

#include <utility>

namespace {

TDesignRegistry* gLoading = nullptr;  // the designer thread only

TDesignRegistry& Loading() {
  if (!gLoading) throw EComponentError(u"Invalid component registration: no package is being loaded");
  return *gLoading;
}

// Steps from cls up to base, or -1 when cls does not derive from base.
int Distance(TClass cls, TClass base) noexcept {
  // A class measured against itself gives 0 and against its direct parent 1, so a smaller number
  // means a closer ancestor.
  int steps = 0;
  for (TClass c = cls; c; c = c->Parent, ++steps)
    if (c == base) return steps;
  return -1;
}

void RegisterFramework() {
  RegisterComponents(u"dbExpress", {TSQLConnection::ComponentClass(), TSQLDataSet::ComponentClass()});
  RegisterComponentEditor(TSQLConnection::ComponentClass(), TSQLConnectionEditor::EditorClass());
}

}  // namespace

// ---- TFormDesigner ---------------------------------------------------------------------------

TComponent* TFormDesigner::CreateComponent(TComponentClass ComponentClass, TComponent* Owner,
                                           Integer Left, Integer Top, Integer, Integer) {
  if (!ComponentClass || !Owner) throw EComponentError(u"A component needs a class and an owner");
  std::unique_ptr<TComponent> c = ComponentClass->Create();
  UnicodeString base = ClassNameOf(ComponentClass->Class);
  // TSQLDataSet becomes SQLDataSet; the size test keeps a bare "T" from turning into an empty
  // base.
  if (base.size() > 1 && (base[0] == u'T' || base[0] == u't')) base.erase(0, 1);
  // Takes the lowest free number: with SQLDataSet1 and SQLDataSet3 in the owner, the new component
  // becomes SQLDataSet2.
  for (Integer n = 1;; ++n) {
    UnicodeString name = base + IntToStr(n);
    if (!Owner->FindComponent(name)) {
      c->SetName(name);
      break;
    }
  }
  c->SetDesignInfo(MakeDesignInfo(Left, Top));
  // Until this move the local pointer owns the component, so an exception while naming it destroys
  // it.
  return Owner->InsertComponent(std::move(c));
}

// ---- Component editors -----------------------------------------------------------------------

void TComponentEditor::Edit() {
  if (GetVerbCount() > 0) ExecuteVerb(0);
}

void TComponentEditor::ExecuteVerb(Integer) {}

UnicodeString TComponentEditor::GetVerb(Integer) { return UnicodeString(); }

Integer TComponentEditor::GetVerbCount() { return 0; }

void TSQLConnectionEditor::ExecuteVerb(Integer Index) {
  if (Index == 0) Designer()->ShowDialog(u"Connection Properties", Component());
}

UnicodeString TSQLConnectionEditor::GetVerb(Integer Index) {
  return Index == 0 ? UnicodeString(u"&Edit Connection Properties...") : UnicodeString();
}

// ---- Registration ----------------------------------------------------------------------------

void TDesignRegistry::RegisterComponents(const UnicodeString& Page,
                                         std::initializer_list<TComponentClass> Classes) {
  for (TComponentClass c : Classes) {
    if (!c) throw EComponentError(u"Invalid component registration");
    FPalette.push_back({Page, c});
  }
}

void TDesignRegistry::RegisterComponentEditor(TComponentClass ComponentClass,
                                              TComponentEditorClass EditorClass) {
  if (!ComponentClass || !EditorClass) throw EComponentError(u"Invalid component registration");
  FEditors.push_back({ComponentClass, EditorClass});
}

UnicodeString TDesignRegistry::PaletteOf(TComponentClass ComponentClass) const {
  // Searched from the newest entry, so a class registered twice reports its later page.
  for (auto it = FPalette.rbegin(); it != FPalette.rend(); ++it)
    if (it->Class == ComponentClass) return it->Page;
  return UnicodeString();
}

std::unique_ptr<TComponentEditor> TDesignRegistry::GetComponentEditor(TComponent* Component,
                                                                      IDesigner* Designer) const {
  TComponentEditorClass best = nullptr;
  int bestDistance = -1;
  for (const TEditorEntry& e : FEditors) {
    const int d = Distance(Component->ClassType(), e.Class->Class);
    // The "<=" lets a later entry at the same distance replace an earlier one. An editor for the
    // exact class (0) beats one for its parent (1) in either order of registration.
    if (d >= 0 && (bestDistance < 0 || d <= bestDistance)) {
      best = e.Editor;
      bestDistance = d;
    }
  }
  // The plain editor has no verbs, so callers get a usable object whose Edit does nothing.
  if (!best) return std::make_unique<TComponentEditor>(Component, Designer);
  return best->Create(Component, Designer);
}

void LoadDesignPackage(TDesignRegistry& registry, const TDesignPackage& package) {
  // The former target is put back on the normal and on the exception path, so a Register that
  // loads another package continues afterwards with its own registry.
  TDesignRegistry* previous = std::exchange(gLoading, &registry);
  try {
    if (package.Register) package.Register();
  } catch (...) {
    gLoading = previous;
    throw;
  }
  gLoading = previous;
}

void RegisterComponents(const UnicodeString& Page, std::initializer_list<TComponentClass> Classes) {
  Loading().RegisterComponents(Page, Classes);
}

void RegisterComponentEditor(TComponentClass ComponentClass, TComponentEditorClass EditorClass) {
  Loading().RegisterComponentEditor(ComponentClass, EditorClass);
}

const TDesignPackage& FrameworkDesignPackage() {
  static const TDesignPackage package{u"dbxdesign60", u"dbExpress Components", &RegisterFramework};
  return package;
}
