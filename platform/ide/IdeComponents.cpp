/*
 * Implements run-time access to published properties and the ownership tree of components.
 * Property calls go through the accessor functions in a TPropInfo, which cast the instance to the
 * class that declared the property, so a description must be used with an object of that class.
 * Components live in their owner's list, with a back pointer that insertion and removal keep in
 * step. Removal relies on the property layer: the default notification walks the published
 * properties to clear references to the component that leaves.
 */
#include "IdeComponents.h"

#include "RtlSysUtils.h"

#include <algorithm>

namespace {

// The callers test whether the accessor is empty, not the Kind, so a property lacking just a
// setter can be read but raises this when written.
[[noreturn]] void WrongKind(const TPropInfo& prop) {
  throw EPropertyError(Format(u"Property %s cannot be accessed that way", prop.Name));
}

}  // namespace

// ---- Published properties --------------------------------------------------------------------

const TPropInfo* GetPropInfo(const TComponent& instance, UnicodeStringView name) {
  for (const TPropInfo& p : instance.PublishedProps())
    if (SameText(p.Name, name)) return &p;
  return nullptr;
}

bool IsStoredProp(const TComponent& instance, const TPropInfo& prop) {
  return !prop.Stored || prop.Stored(instance);
}

Variant GetPropValue(const TComponent& instance, const TPropInfo& prop, bool PreferStrings) {
  if (!prop.GetValue) WrongKind(prop);
  Variant v = prop.GetValue(instance);
  if (prop.Kind == tkEnumeration && PreferStrings) {
    const Integer ordinal = v.AsInteger();
    // An ordinal without a name is returned as the number: with the names False and True, 1 gives
    // "True" but 2 stays 2.
    if (ordinal >= 0 && static_cast<size_t>(ordinal) < prop.EnumNames.size())
      return Variant(prop.EnumNames[static_cast<size_t>(ordinal)]);
  }
  return v;
}

void SetPropValue(TComponent& instance, const TPropInfo& prop, const Variant& value) {
  if (!prop.SetValue) WrongKind(prop);
  // Only text is looked up among the names; an ordinal goes to the setter below without a range
  // check here.
  if (prop.Kind == tkEnumeration && VarIsStr(value)) {
    const UnicodeString text = value.AsString();
    for (size_t i = 0; i < prop.EnumNames.size(); ++i)
      if (SameText(prop.EnumNames[i], text)) {
        prop.SetValue(instance, Variant(static_cast<Integer>(i)));
        return;
      }
    throw EPropertyError(Format(u"Invalid property value '%s' of %s", text, prop.Name));
  }
  prop.SetValue(instance, value);
}

TObject* GetObjectProp(const TComponent& instance, const TPropInfo& prop) {
  if (!prop.GetObject) WrongKind(prop);
  return prop.GetObject(instance);
}

void SetObjectProp(TComponent& instance, const TPropInfo& prop, TObject* value) {
  if (!prop.SetObject) WrongKind(prop);
  prop.SetObject(instance, value);
}

TMethod GetMethodProp(const TComponent& instance, const TPropInfo& prop) {
  if (!prop.GetMethod) WrongKind(prop);
  return prop.GetMethod(instance);
}

void SetMethodProp(TComponent& instance, const TPropInfo& prop, const TMethod& value) {
  if (!prop.SetMethod) WrongKind(prop);
  prop.SetMethod(instance, value);
}

TPropList ExtendProps(const TPropList& base, std::initializer_list<TPropInfo> own) {
  TPropList list = base;
  list.insert(list.end(), own.begin(), own.end());
  return list;
}

bool IsValidIdent(UnicodeStringView name) noexcept {
  if (name.empty()) return false;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
  if (!letter(name[0])) return false;
  // The first character has passed the stricter test, so digits are allowed from here on: "Edit1"
  // and "_1" pass, "1Edit" does not.
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char16_t c) { return letter(c) || (c >= u'0' && c <= u'9'); });
}

// ---- TComponent ------------------------------------------------------------------------------

TComponent::~TComponent() {
  // Last first, each one leaving with its notifications, so the others never keep a
  // pointer to a destroyed sibling.
  while (!FComponents.empty()) RemoveComponent(FComponents.back().get()).reset();
}

// Checks a name against a prospective owner, which need not be the current one, and changes
// nothing. An empty name passes at once, so several unnamed components can share an owner.
void TComponent::ValidateRename(const TComponent* owner, const UnicodeString& name) const {
  if (name.empty()) return;
  if (!IsValidIdent(name))
    throw EComponentError(Format(u"''%s'' is not a valid component name", name));
  if (!owner) return;
  const TComponent* other = owner->FindComponent(name);
  // Finding itself is no conflict, which lets a component change just the letter case of its name,
  // from "edit1" to "Edit1".
  if (other && other != this)
    throw EComponentError(Format(u"A component named %s already exists", name));
}

void TComponent::SetName(const UnicodeString& value) {
  if (value == FName) return;
  ValidateRename(FOwner, value);
  FName = value;
}

TComponent* TComponent::Components(Integer index) const {
  if (index < 0 || index >= ComponentCount()) ListIndexError(index);
  return FComponents[static_cast<size_t>(index)].get();
}

Integer TComponent::ComponentIndex(const TComponent* component) const noexcept {
  for (size_t i = 0; i < FComponents.size(); ++i)
    if (FComponents[i].get() == component) return static_cast<Integer>(i);
  return -1;
}

TComponent* TComponent::FindComponent(UnicodeStringView name) const noexcept {
  if (name.empty()) return nullptr;
  for (const auto& c : FComponents)
    if (SameText(c->FName, name)) return c.get();
  return nullptr;
}

TComponent* TComponent::InsertComponent(std::unique_ptr<TComponent> component) {
  if (!component) throw EComponentError(u"No component to insert");
  if (component->FOwner) throw EComponentError(u"The component has an owner already");
  // Validated against the new owner before anything changes, so a refused name leaves this list as
  // it was.
  component->ValidateRename(this, component->FName);
  TComponent* c = component.get();
  FComponents.push_back(std::move(component));
  c->FOwner = this;
  return c;
}

// Detaches the component first and notifies afterwards, so handlers already see it without an
// owner and absent from the list. The local pointer keeps it alive throughout; if a notification
// throws, the component is destroyed during unwinding instead of being returned.
std::unique_ptr<TComponent> TComponent::RemoveComponent(TComponent* component) {
  const Integer index = ComponentIndex(component);
  if (index < 0) throw EComponentError(u"The component is not owned here");
  std::unique_ptr<TComponent> taken = std::move(FComponents[static_cast<size_t>(index)]);
  FComponents.erase(FComponents.begin() + index);
  taken->FOwner = nullptr;
  Notification(taken.get(), opRemove);
  // A notification may remove further components: walk a snapshot, skipping those gone.
  std::vector<TComponent*> others;
  for (const auto& c : FComponents) others.push_back(c.get());
  // ComponentIndex only compares addresses, so a snapshot entry that has since been destroyed is
  // skipped without being dereferenced.
  for (TComponent* c : others)
    if (ComponentIndex(c) >= 0) c->Notification(taken.get(), opRemove);
  return taken;
}

// Built once and shared by all instances, so the accessors take the instance as an argument
// instead of capturing one.
const TPropList& TComponent::PublishedProps() const {
  static const TPropList list{
      StrProp<TComponent>(u"Name", &TComponent::Name, &TComponent::SetName),
      IntProp<TComponent>(u"Tag", &TComponent::Tag, &TComponent::SetTag),
  };
  return list;
}

// Clears through the property's own setter, so whatever that setter does also runs. An override
// has to call this version to keep the automatic clearing.
void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation != opRemove) return;
  for (const TPropInfo& p : PublishedProps())
    if (p.Kind == tkClass && p.GetObject(*this) == component) p.SetObject(*this, nullptr);
}
