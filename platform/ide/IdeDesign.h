// The design-time side of the IDE of framework generation 6: the form designer, the base
// of component editors (verbs on a component's context menu), the framework's editor of
// connection components, and the registration of palette components and editors by a
// design package's Register procedure. A stand-in of our own: the IDE is not on this platform.
#pragma once

#include "IdeComponents.h"
#include "IdeSqlExpr.h"

#include <initializer_list>
#include <memory>
#include <vector>

// The designer of one form (its root component).
class IDesigner {
public:
  virtual ~IDesigner() = default;
  // Creates a component of the class, owned by Owner, at the design position; it gets a
  // free name made from its class name. Width and height matter only for controls.
  virtual TComponent* CreateComponent(TComponentClass ComponentClass, TComponent* Owner,
                                      Integer Left, Integer Top, Integer Width, Integer Height) = 0;
  // The form changed (the IDE marks it unsaved and refreshes the inspector).
  virtual void Modified() = 0;
  virtual TComponent* GetRoot() = 0;
  // Shows the form's method of that name in the code editor.
  virtual void ShowMethod(const UnicodeString& Name) = 0;
  // Shows one of the IDE's modal dialogs for a component.
  virtual void ShowDialog(const UnicodeString& Title, TComponent* Component) = 0;
};

// A form designer over a root the caller keeps. It records what it was asked for.
class TFormDesigner : public IDesigner {
public:
  explicit TFormDesigner(TComponent& root) noexcept : FRoot(&root) {}

  TComponent* CreateComponent(TComponentClass ComponentClass, TComponent* Owner, Integer Left,
                              Integer Top, Integer Width, Integer Height) override;
  void Modified() override { ++FModifiedCount; }
  TComponent* GetRoot() override { return FRoot; }
  void ShowMethod(const UnicodeString& Name) override { FShownMethods.push_back(Name); }
  void ShowDialog(const UnicodeString& Title, TComponent*) override { FShownDialogs.push_back(Title); }

  Integer ModifiedCount() const noexcept { return FModifiedCount; }
  const std::vector<UnicodeString>& ShownMethods() const noexcept { return FShownMethods; }
  const std::vector<UnicodeString>& ShownDialogs() const noexcept { return FShownDialogs; }

private:
  TComponent* FRoot;
  Integer FModifiedCount = 0;
  std::vector<UnicodeString> FShownMethods, FShownDialogs;
};

// ---- Component editors -----------------------------------------------------------------------

class TComponentEditor;

struct TComponentEditorClassInfo {
  TClass Class;
  std::unique_ptr<TComponentEditor> (*Create)(TComponent* Component, IDesigner* Designer);
};
using TComponentEditorClass = const TComponentEditorClassInfo*;

#define IDE_COMPONENT_EDITOR_CLASS(Self)                                                    \
  static ::TComponentEditorClass EditorClass() noexcept {                                   \
    static const ::TComponentEditorClassInfo info{                                          \
        StaticClass(), [](::TComponent* c, ::IDesigner* d) -> std::unique_ptr<::TComponentEditor> { \
          return std::make_unique<Self>(c, d);                                              \
        }};                                                                                 \
    return &info;                                                                           \
  }

// The editor the IDE creates for the component the user right-clicks. Verbs count from 0;
// the base has none, and Edit (a double click) runs verb 0 when there is one.
class TComponentEditor : public TObject {
  RTL_CLASS(TComponentEditor, TObject)
  TComponentEditor(TComponent* AComponent, IDesigner* ADesigner) noexcept
      : FComponent(AComponent), FDesigner(ADesigner) {}

  virtual void Edit();
  virtual void ExecuteVerb(Integer Index);
  virtual UnicodeString GetVerb(Integer Index);
  virtual Integer GetVerbCount();

  TComponent* Component() const noexcept { return FComponent; }
  IDesigner* Designer() const noexcept { return FDesigner; }

protected:
  // An editor whose action replaced its component goes on with the replacement.
  void SetComponent(TComponent* value) noexcept { FComponent = value; }

private:
  TComponent* FComponent;  // not owned
  IDesigner* FDesigner;    // not owned
};

// The framework's editor of connection components: one verb, "&Edit Connection
// Properties...", which shows the connection properties dialog.
class TSQLConnectionEditor : public TComponentEditor {
  RTL_CLASS(TSQLConnectionEditor, TComponentEditor)
  IDE_COMPONENT_EDITOR_CLASS(TSQLConnectionEditor)
  using TComponentEditor::TComponentEditor;

  void ExecuteVerb(Integer Index) override;
  UnicodeString GetVerb(Integer Index) override;
  Integer GetVerbCount() override { return 1; }
};

// ---- Registration ----------------------------------------------------------------------------

// The IDE's palette and its component editors.
class TDesignRegistry {
public:
  void RegisterComponents(const UnicodeString& Page, std::initializer_list<TComponentClass> Classes);
  void RegisterComponentEditor(TComponentClass ComponentClass, TComponentEditorClass EditorClass);

  // The palette page a class was registered on, or empty.
  UnicodeString PaletteOf(TComponentClass ComponentClass) const;
  // The editor for a component: the one registered for its nearest class (a later
  // registration for the same class wins); the plain TComponentEditor when none fits.
  std::unique_ptr<TComponentEditor> GetComponentEditor(TComponent* Component, IDesigner* Designer) const;

private:
  struct TPaletteEntry {
    UnicodeString Page;
    TComponentClass Class;
  };
  struct TEditorEntry {
    TComponentClass Class;
    TComponentEditorClass Editor;
  };
  std::vector<TPaletteEntry> FPalette;
  std::vector<TEditorEntry> FEditors;
};

// A design package: its name, its description and the Register procedure the IDE calls
// when it loads the package.
struct TDesignPackage {
  const char16_t* Name;
  const char16_t* Description;
  void (*Register)();
};

// Loads a package into the IDE: runs its Register with the registry as the target of the
// procedures below.
void LoadDesignPackage(TDesignRegistry& registry, const TDesignPackage& package);

// What a package's Register calls. Outside LoadDesignPackage they raise EComponentError.
void RegisterComponents(const UnicodeString& Page, std::initializer_list<TComponentClass> Classes);
void RegisterComponentEditor(TComponentClass ComponentClass, TComponentEditorClass EditorClass);

// The framework's own design package: TSQLConnection and TSQLDataSet on "dbExpress",
// TSQLConnectionEditor for TSQLConnection.
const TDesignPackage& FrameworkDesignPackage();
