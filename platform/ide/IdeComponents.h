// The component model of the IDE of framework generation 6, as far as a design-time package
// sees it: components with a name, an owner that owns them, a design position and a list of
// published properties (with their kinds and whether they are stored), and the run-time
// property access the designer uses on them. A stand-in of our own: the IDE is not on this
// platform.
#pragma once

#include "RtlClasses.h"
#include "RtlExcept.h"
#include "RtlTypes.h"
#include "RtlVariant.h"

#include <any>
#include <functional>
#include <memory>
#include <vector>

class TComponent;

// A component's name is not a valid identifier or is already taken in its owner, or a
// component was asked to do something its place in the ownership tree forbids.
class EComponentError : public Exception { public: using Exception::Exception; };
// A published property was read or written with a value it cannot take.
class EPropertyError : public Exception { public: using Exception::Exception; };

// ---- Published properties --------------------------------------------------------------------

// The kinds of published properties the designer tells apart.
enum TTypeKind { tkInteger, tkEnumeration, tkUString, tkClass, tkMethod };

// An event handler held by a method-kind property, type-erased: it holds the property's own
// handler type (a std::function) or nothing.
struct TMethod {
  std::any Handler;
  bool Assigned() const noexcept { return Handler.has_value(); }
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// One published property. The accessors that fit the kind are set:
//  - tkInteger, tkEnumeration, tkUString: GetValue / SetValue (an enumeration as its ordinal);
//  - tkClass: GetObject / SetObject;
//  - tkMethod: GetMethod / SetMethod.
// Stored empty means always stored.
struct TPropInfo {
  UnicodeString Name;
  TTypeKind Kind = tkInteger;
  std::vector<UnicodeString> EnumNames;  // tkEnumeration: the names by ordinal
  std::function<Variant(const TComponent&)> GetValue;
  std::function<void(TComponent&, const Variant&)> SetValue;
  std::function<TObject*(const TComponent&)> GetObject;
  std::function<void(TComponent&, TObject*)> SetObject;
  std::function<TMethod(const TComponent&)> GetMethod;
  std::function<void(TComponent&, const TMethod&)> SetMethod;
  std::function<bool(const TComponent&)> Stored;
};
using TPropList = std::vector<TPropInfo>;

// The property of that name (ASCII letter case ignored), or nullptr.
const TPropInfo* GetPropInfo(const TComponent& instance, UnicodeStringView name);
bool IsStoredProp(const TComponent& instance, const TPropInfo& prop);
// The value of a tkInteger, tkEnumeration or tkUString property; with PreferStrings an
// enumeration comes back as its name. Another kind raises EPropertyError.
Variant GetPropValue(const TComponent& instance, const TPropInfo& prop, bool PreferStrings);
// Sets a tkInteger, tkEnumeration (ordinal or name) or tkUString property from a variant.
// A name that is not one of the enumeration's raises EPropertyError.
void SetPropValue(TComponent& instance, const TPropInfo& prop, const Variant& value);
TObject* GetObjectProp(const TComponent& instance, const TPropInfo& prop);
void SetObjectProp(TComponent& instance, const TPropInfo& prop, TObject* value);
TMethod GetMethodProp(const TComponent& instance, const TPropInfo& prop);
void SetMethodProp(TComponent& instance, const TPropInfo& prop, const TMethod& value);

// Builders of property descriptions for a class C from its getter and setter.
inline TPropInfo MakeProp(UnicodeString name, TTypeKind kind) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = kind;
  return p;
}

template <class C>
TPropInfo StrProp(UnicodeString name, UnicodeString (C::*get)() const,
                  void (C::*set)(const UnicodeString&)) {
  TPropInfo p = MakeProp(std::move(name), tkUString);
  p.GetValue = [get](const TComponent& o) { return Variant((static_cast<const C&>(o).*get)()); };
  p.SetValue = [set](TComponent& o, const Variant& v) { (static_cast<C&>(o).*set)(v.AsString()); };
  return p;
}

template <class C>
TPropInfo IntProp(UnicodeString name, Integer (C::*get)() const, void (C::*set)(Integer)) {
  TPropInfo p = MakeProp(std::move(name), tkInteger);
  p.GetValue = [get](const TComponent& o) { return Variant((static_cast<const C&>(o).*get)()); };
  p.SetValue = [set](TComponent& o, const Variant& v) { (static_cast<C&>(o).*set)(v.AsInteger()); };
  return p;
}

// A boolean: an enumeration of "False" and "True".
template <class C>
TPropInfo BoolProp(UnicodeString name, bool (C::*get)() const, void (C::*set)(bool)) {
  TPropInfo p = MakeProp(std::move(name), tkEnumeration);
  p.EnumNames = {u"False", u"True"};
  p.GetValue = [get](const TComponent& o) {
    return Variant(static_cast<Integer>((static_cast<const C&>(o).*get)() ? 1 : 0));
  };
  p.SetValue = [set](TComponent& o, const Variant& v) {
    (static_cast<C&>(o).*set)(v.AsInteger() != 0);
  };
  return p;
}

// A property holding an object of class T (an owned part or a reference to a component).
template <class C, class T>
TPropInfo ObjProp(UnicodeString name, T* (C::*get)() const, void (C::*set)(T*)) {
  TPropInfo p = MakeProp(std::move(name), tkClass);
  p.GetObject = [get](const TComponent& o) -> TObject* { return (static_cast<const C&>(o).*get)(); };
  p.SetObject = [set](TComponent& o, TObject* v) { (static_cast<C&>(o).*set)(ObjectAs<T>(v)); };
  return p;
}

// An event held in a field of type E (a std::function).
template <class C, class E>
TPropInfo EventProp(UnicodeString name, E C::*field) {
  TPropInfo p = MakeProp(std::move(name), tkMethod);
  p.GetMethod = [field](const TComponent& o) {
    const E& e = static_cast<const C&>(o).*field;
    return e ? TMethod{e} : TMethod{};
  };
  p.SetMethod = [field](TComponent& o, const TMethod& m) {
    E value;
    if (m.Assigned()) {
      const E* handler = std::any_cast<E>(&m.Handler);
      if (!handler) throw EPropertyError(u"Invalid event handler type");
      value = *handler;
    }
    static_cast<C&>(o).*field = std::move(value);
  };
  return p;
}

// The base list followed by a class's own properties.
TPropList ExtendProps(const TPropList& base, std::initializer_list<TPropInfo> own);

// ---- Components ------------------------------------------------------------------------------

enum TOperation { opInsert, opRemove };

// The metaclass of a component class: its class information and how to make one.
struct TComponentClassInfo {
  TClass Class;
  std::unique_ptr<TComponent> (*Create)();
};
using TComponentClass = const TComponentClassInfo*;

// Gives a component class its metaclass; write it after RTL_CLASS.
#define IDE_COMPONENT_CLASS(Self)                                                          \
  static ::TComponentClass ComponentClass() noexcept {                                     \
    static const ::TComponentClassInfo info{                                               \
        StaticClass(), []() -> std::unique_ptr<::TComponent> { return std::make_unique<Self>(); }}; \
    return &info;                                                                          \
  }

// A component. Its owner owns it: InsertComponent takes it over, RemoveComponent hands it
// back, and destroying a component destroys what it owns. Whenever a component leaves its
// owner, the owner and every component the owner still holds get Notification(opRemove),
// whose default clears each published class-kind property that pointed at it, so no
// reference outlives its component.
// Published: "Name" (a valid identifier, unique in the owner ignoring ASCII letter case, or
// empty) and "Tag".
class TComponent : public TPersistent {
  RTL_CLASS(TComponent, TPersistent)
  IDE_COMPONENT_CLASS(TComponent)
  TComponent() = default;
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  UnicodeString Name() const { return FName; }
  // EComponentError for an invalid identifier or a name another component of the owner has.
  void SetName(const UnicodeString& value);
  Integer Tag() const noexcept { return FTag; }
  void SetTag(Integer value) noexcept { FTag = value; }
  // The design position of a component without a window: left in the low 16 bits, top in
  // the high 16 bits.
  Integer DesignInfo() const noexcept { return FDesignInfo; }
  void SetDesignInfo(Integer value) noexcept { FDesignInfo = value; }

  TComponent* Owner() const noexcept { return FOwner; }
  Integer ComponentCount() const noexcept { return static_cast<Integer>(FComponents.size()); }
  TComponent* Components(Integer index) const;
  Integer ComponentIndex(const TComponent* component) const noexcept;
  TComponent* FindComponent(UnicodeStringView name) const noexcept;

  // Takes the component over (it must have no owner; its name must be free here).
  TComponent* InsertComponent(std::unique_ptr<TComponent> component);
  // Hands an owned component back after the notifications; EComponentError when this
  // component does not own it.
  std::unique_ptr<TComponent> RemoveComponent(TComponent* component);

  // The published properties of this object's class, base classes' first.
  virtual const TPropList& PublishedProps() const;

protected:
  virtual void Notification(TComponent* component, TOperation operation);

private:
  void ValidateRename(const TComponent* owner, const UnicodeString& name) const;

  UnicodeString FName;
  Integer FTag = 0;
  Integer FDesignInfo = 0;
  TComponent* FOwner = nullptr;
  std::vector<std::unique_ptr<TComponent>> FComponents;
};

inline Integer MakeDesignInfo(Integer left, Integer top) noexcept {
  return static_cast<Integer>((static_cast<Cardinal>(top & 0xFFFF) << 16) |
                              static_cast<Cardinal>(left & 0xFFFF));
}
inline SmallInt DesignLeft(Integer info) noexcept { return static_cast<SmallInt>(info & 0xFFFF); }
inline SmallInt DesignTop(Integer info) noexcept {
  return static_cast<SmallInt>((static_cast<Cardinal>(info) >> 16) & 0xFFFF);
}

// Letters, digits and '_', not starting with a digit.
bool IsValidIdent(UnicodeStringView name) noexcept;
