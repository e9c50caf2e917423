/*
 * Adds a conversion verb to the IDE's connection component editor and registers that editor and
 * the palette component. The conversion creates a component of the other class beside the old one,
 * copies the stored properties, moves the references over and then hands over the name. A failure
 * up to that point undoes these steps; the old component is freed only afterwards.
 */
#include "KyDbxDesign.h"

#include "KySQLConnection.h"
#include "RtlSysUtils.h"

#include <vector>

namespace vexdesign60 {

namespace {

constexpr Integer kConvertedSize = 28;

struct TReference {
  TComponent* Holder;
  const TPropInfo* Prop;
};

// Every class-kind property of the root's components that points at target.
std::vector<TReference> ReferencesTo(TComponent& root, const TComponent* target) {
  // Searches the components that the root lists; the root's own properties are not looked at.
  std::vector<TComponent*> components;
  for (Integer i = 0; i < root.ComponentCount(); ++i) components.push_back(root.Components(i));
  std::vector<TReference> refs;
  for (TComponent* c : components)
    for (const TPropInfo& p : c->PublishedProps())
      if (p.Kind == tkClass && GetObjectProp(*c, p) == target) refs.push_back({c, &p});
  return refs;
}

}  // namespace

void CopyComponentProperties(const TComponent& source, TComponent& dest) {
  for (const TPropInfo& to : dest.PublishedProps()) {
    // DoConvert hands the name over itself as its last step, when the old component has given it
    // up.
    if (SameText(to.Name, u"Name")) continue;
    const TPropInfo* from = GetPropInfo(source, to.Name);
    if (!from || !IsStoredProp(source, *from)) continue;
    switch (to.Kind) {
      case tkClass: {
        TObject* value = GetObjectProp(source, *from);
        // An empty source reference leaves dest's property as it is.
        if (!value) break;
        if (TObject* own = GetObjectProp(dest, to))
          ObjectAs<TPersistent>(own)->Assign(ObjectAs<TPersistent>(value));
        else
          SetObjectProp(dest, to, value);
        break;
      }
      case tkMethod:
        SetMethodProp(dest, to, GetMethodProp(source, *from));
        break;
      case tkInteger:
      case tkEnumeration:
      case tkUString:
        SetPropValue(dest, to, GetPropValue(source, *from, true));
        break;
    }
  }
}

// The added verb's index equals the framework's verb count: with 3 framework verbs this gives 4,
// and index 3 is the conversion. GetVerb and ExecuteVerb rely on the same rule.
Integer TKySQLConnectionEditor::GetVerbCount() { return ::TSQLConnectionEditor::GetVerbCount() + 1; }

UnicodeString TKySQLConnectionEditor::GetVerb(Integer Index) {
  if (Index != ::TSQLConnectionEditor::GetVerbCount()) return ::TSQLConnectionEditor::GetVerb(Index);
  return Component()->ClassType() == ::TSQLConnection::StaticClass()
             ? UnicodeString(u"Convert to TKySQLConnection")
             : UnicodeString(u"Convert to TSQLConnection");
}

void TKySQLConnectionEditor::ExecuteVerb(Integer Index) {
  if (Index == ::TSQLConnectionEditor::GetVerbCount())
    DoConvert();
  else
    ::TSQLConnectionEditor::ExecuteVerb(Index);
}

void TKySQLConnectionEditor::DoConvert() {
  TComponent* old = Component();
  IDesigner* designer = Designer();
  TComponent* owner = old->Owner();
  // Checked before anything is created, so this error leaves nothing to undo.
  if (!owner) throw EComponentError(u"Only a component on a form can be converted");
  const TComponentClass target = old->ClassType() == ::TSQLConnection::StaticClass()
                                     ? TKySQLConnection::ComponentClass()
                                     : ::TSQLConnection::ComponentClass();

  const Integer info = old->DesignInfo();
  TComponent* created = designer->CreateComponent(target, owner, DesignLeft(info), DesignTop(info),
                                                  kConvertedSize, kConvertedSize);
  const UnicodeString name = old->Name();
  std::vector<TReference> refs;
  // Counts the references already moved, so that the rollback touches just those: if the third
  // SetObjectProp throws, it is 2 and entries 0 and 1 are put back.
  size_t repointed = 0;
  bool renamed = false;
  try {
    // Two components of one owner cannot share a name, so the old one must give it up before the
    // new one takes it.
    old->SetName(u"KyTemp_" + name);
    renamed = true;
    refs = ReferencesTo(*designer->GetRoot(), old);
    CopyComponentProperties(*old, *created);
    for (const TReference& r : refs) {
      SetObjectProp(*r.Holder, *r.Prop, created);
      ++repointed;
    }
    // The old component's rename freed the name, so this is the last step that can fail.
    created->SetName(name);
  } catch (...) {
    // Back to the form as it was: references, the old name, and no new component. A
    // reference that cannot be put back is cleared when the new component goes.
    for (size_t i = 0; i < repointed; ++i) {
      try {
        SetObjectProp(*refs[i].Holder, *refs[i].Prop, old);
      } catch (...) {
      }
    }
    if (renamed) {
      try {
        old->SetName(name);
      } catch (...) {
      }
    }
    if (TComponent* createdOwner = created->Owner()) createdOwner->RemoveComponent(created).reset();
    throw;
  }
  // The collected references already point at the new component, so they do not dangle when the
  // old one is freed.
  owner->RemoveComponent(old).reset();
  // Without this the editor would go on holding a pointer to the freed component.
  SetComponent(created);
  designer->Modified();

  designer->Modified();
  designer->ShowMethod(UnicodeString());
}

void Register() {
  RegisterComponents(u"dbExpress", {TKySQLConnection::ComponentClass()});
  RegisterComponentEditor(::TSQLConnection::ComponentClass(), TKySQLConnectionEditor::EditorClass());
}

}  // namespace vexdesign60
