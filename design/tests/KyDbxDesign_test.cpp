/*
 * Converts a connection on a small form between TSQLConnection and TKySQLConnection through the
 * component editor's second verb, and checks what the form looks like afterwards. The fixture
 * loads the framework's package and vexdesign60 into one registry, then builds a form whose
 * datasets refer to the connection. Tests dump the form as text before and after: a successful
 * conversion must give the same lines in whatever order, a failed one the same lines in the same
 * order. A recording driver shows which options and login the converted component sends. The last
 * test exercises CopyComponentProperties by itself on a holder with several kinds of property.
 */
#include "KyDbxDesign.h"

#include "KySQLConnection.h"
#include "RecordingDriver.h"
#include "UnitsEnvironment.h"
#include "vexdesign60.h"

#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using vexdesign60::TKySQLConnection;
using vexdesign60::TKySQLConnectionEditor;

// The connection finds the recording driver by this library and function pair, so the fixture
// gives the same two constants to both.
constexpr const char16_t* kLibrary = u"libharlix41.so";
constexpr const char16_t* kFunc = u"getSQLDriverPostgreSQL";

// A component that accepts only the package's connection class.
class TKyClient : public TComponent {
  RTL_CLASS(TKyClient, TComponent)
  TKySQLConnection* Connection() const noexcept { return FConnection; }
  void SetConnection(TKySQLConnection* v) noexcept { FConnection = v; }
  // The property is typed with the package's class, so assigning a plain TSQLConnection through it
  // throws EInvalidCast. The repointing test relies on that.
  const TPropList& PublishedProps() const override {
    static const TPropList list = ExtendProps(
        TComponent::PublishedProps(),
        {ObjProp<TKyClient, TKySQLConnection>(u"Connection", &TKyClient::Connection, &TKyClient::SetConnection)});
    return list;
  }

private:
  // Not owned; the connection belongs to the form.
  TKySQLConnection* FConnection = nullptr;
};

// One line per component, in the owner's order: name, position and every published property.
std::vector<std::string> DumpForm(const TComponent& root) {
  std::vector<std::string> lines;
  for (Integer i = 0; i < root.ComponentCount(); ++i) {
    const TComponent& c = *root.Components(i);
    UnicodeString line = c.Name() + u"@" + IntToStr(DesignLeft(c.DesignInfo())) + u"," +
                         IntToStr(DesignTop(c.DesignInfo()));
    for (const TPropInfo& p : c.PublishedProps()) {
      line += u" " + p.Name + u"=";
      switch (p.Kind) {
        // A component reference is written by name, so its text stays equal when a conversion puts
        // another object under the same name. The dump alone therefore can't prove which object is
        // referred to; tests compare pointers for that.
        case tkClass: {
          TObject* o = GetObjectProp(c, p);
          if (!o)
            line += u"nil";
          else if (auto* comp = dynamic_cast<TComponent*>(o))
            line += u"->" + comp->Name();
          else if (auto* list = dynamic_cast<TStringList*>(o))
            line += u"[" + list->CommaText() + u"]";
          break;
        }
        // Handlers have no text form here, so the dump records only whether one is assigned.
        case tkMethod:
          line += GetMethodProp(c, p).Assigned() ? u"set" : u"none";
          break;
        case tkInteger:
        case tkEnumeration:
        case tkUString:
          line += VarToStr(GetPropValue(c, p, true));
          break;
      }
    }
    lines.push_back(ToUtf8(line));
  }
  return lines;
}

// A conversion may move the replacement to another place in the owner's order. Sorting drops the
// order while still comparing every line; tests of failed conversions compare unsorted dumps.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sets up Form1 with one connection, two datasets that refer to it and a third that refers to
// nothing, so tests can tell repointed references from untouched ones.
class KyDbxDesignTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Tells the recorder which option ids carry texts; 504 is SSLMode. Values of other ids are
    // recorded as numbers.
    FLog.TextOptions = {eConnHostName, 504};
    LoadDesignPackage(FRegistry, FrameworkDesignPackage());
    LoadDesignPackage(FRegistry, vexdesign60::Package());
    FRoot->SetName(u"Form1");

    FConnection = Create<TSQLConnection>(120, 48);
    FConnection->SetDriverName(u"PostgreSQL");
    FConnection->SetLibraryName(kLibrary);
    FConnection->SetGetDriverFunc(kFunc);
    FConnection->SetVendorLib(u"libpq.so.5");
    FConnection->SetTag(7);
    FConnection->SetKeepConnection(false);
    // The last two entries are driver options: once converted, the component has to send them as
    // 202 and 301, while a plain TSQLConnection sends neither.
    FConnection->Params()->SetCommaText(
        u"Database=harlix,User_Name=harlix_scram,Password=pw,UseQuoteChar=True,FetchAll=False");
    // Keeps the sender, so a test can see that a copied handler fires for the replacement and not
    // for the component it was first set on.
    FConnection->AfterConnect = [this](TObject* sender) { FConnectedSenders.push_back(sender); };
    // Overwrites the pw from Params. Finding this text in the driver's log proves that the login
    // handler ran and that its change reached connect.
    FConnection->OnLogin = [this](TSQLConnection*, TStringList* params) {
      ++FLogins;
      params->SetValue(u"Password", u"from the login handler");
    };

    FDataSet1 = Create<TSQLDataSet>(10, 10);
    FDataSet1->SetSQLConnection(FConnection);
    FDataSet1->SetCommandText(u"select 1");
    FDataSet2 = Create<TSQLDataSet>(10, 60);
    FDataSet2->SetSQLConnection(FConnection);
    FLoose = Create<TSQLDataSet>(10, 110);
  }

  template <class T>
  T* Create(Integer left, Integer top) {
    // The designer makes an instance of the class it is given and puts it on the form, so the
    // downcast to T holds and the returned pointer is not owning.
    return static_cast<T*>(FDesigner.CreateComponent(T::ComponentClass(), FRoot.get(), left, top, 28, 28));
  }

  // Each call returns an editor of its own, owned by the caller and tied to the component passed
  // in.
  std::unique_ptr<TComponentEditor> Editor(TComponent* c) { return FRegistry.GetComponentEditor(c, &FDesigner); }

  TDriverLog FLog;
  TRecordingDriverLibrary FLibrary{kLibrary, kFunc, FLog};
  TDesignRegistry FRegistry;
  // Declared before FDesigner, which is built on a reference to it; members are destroyed in
  // reverse order, so the form outlives its designer.
  std::unique_ptr<TComponent> FRoot = std::make_unique<TComponent>();
  TFormDesigner FDesigner{*FRoot};
  // Points at the original connection, which a successful conversion takes off the form. After
  // one, tests look the component up by name or ask the editor.
  TSQLConnection* FConnection = nullptr;
  TSQLDataSet* FDataSet1 = nullptr;
  TSQLDataSet* FDataSet2 = nullptr;
  TSQLDataSet* FLoose = nullptr;
  std::vector<TObject*> FConnectedSenders;
  int FLogins = 0;
};

TEST_F(KyDbxDesignTest, PackageRegistersComponentAndEditor) {
  EXPECT_EQ(UnicodeString(vexdesign60::Package().Name), u"vexdesign60");
  EXPECT_EQ(UnicodeString(vexdesign60::Package().Description), u"Brenlow dbExpress Componets");
  EXPECT_EQ(FRegistry.PaletteOf(TKySQLConnection::ComponentClass()), u"dbExpress");

  TKySQLConnection* ky = Create<TKySQLConnection>(0, 0);
  // The one editor class serves both connection classes, which is what makes the conversion work
  // in both directions.
  for (TComponent* c : {static_cast<TComponent*>(FConnection), static_cast<TComponent*>(ky)}) {
    auto editor = Editor(c);
    EXPECT_NE(dynamic_cast<TKySQLConnectionEditor*>(editor.get()), nullptr) << ToUtf8(c->ClassName());
  }
  EXPECT_EQ(Editor(FDataSet1)->GetVerbCount(), 0);
  // Calling Register directly, and not through LoadDesignPackage, throws.
  EXPECT_THROW(vexdesign60::Register(), EComponentError);
}

TEST_F(KyDbxDesignTest, VerbsAddTheConversionToTheFrameworkVerbs) {
  auto editor = Editor(FConnection);
  ASSERT_EQ(editor->GetVerbCount(), 2);
  EXPECT_EQ(editor->GetVerb(0), u"&Edit Connection Properties...");
  // The verb names the class to convert to, so its text depends on the component's current class.
  EXPECT_EQ(editor->GetVerb(1), u"Convert to TKySQLConnection");
  editor->ExecuteVerb(0);
  EXPECT_EQ(FDesigner.ShownDialogs(), std::vector<UnicodeString>{u"Connection Properties"});
  EXPECT_EQ(Editor(Create<TKySQLConnection>(0, 0))->GetVerb(1), u"Convert to TSQLConnection");
}

TEST_F(KyDbxDesignTest, ConvertsBothWaysKeepingNamePropertiesHandlersAndReferences) {
  const std::vector<std::string> before = DumpForm(*FRoot);
  auto editor = Editor(FConnection);

  editor->ExecuteVerb(1);
  TComponent* ky = FRoot->FindComponent(u"SQLConnection1");
  ASSERT_NE(ky, nullptr);
  // Compares the exact class, since a check by cast alone would not tell a class from one derived
  // from it.
  EXPECT_EQ(ky->ClassType(), TKySQLConnection::StaticClass());
  EXPECT_EQ(FRoot->ComponentCount(), 4);
  EXPECT_EQ(Sorted(DumpForm(*FRoot)), Sorted(before));
  EXPECT_EQ(FDataSet1->SQLConnection(), ky);
  EXPECT_EQ(FDataSet2->SQLConnection(), ky);
  EXPECT_EQ(FLoose->SQLConnection(), nullptr);
  // One conversion counts as two modifications; the failed rename below shows that the fixture's
  // own creations count as none.
  EXPECT_EQ(FDesigner.ModifiedCount(), 2);
  EXPECT_EQ(FDesigner.ShownMethods(), std::vector<UnicodeString>{u""});
  // The editor moves on to the replacement, so the same editor can convert back further down.
  EXPECT_EQ(editor->Component(), ky);
  EXPECT_EQ(editor->GetVerb(1), u"Convert to TSQLConnection");

  // The handlers came along, and the component now sends the driver's options.
  auto* kyConnection = static_cast<TSQLConnection*>(ky);
  kyConnection->Open();
  EXPECT_EQ(FConnectedSenders, std::vector<TObject*>{ky});
  EXPECT_EQ(FLogins, 1);
  EXPECT_EQ(FLog.Password, "from the login handler");
  // UseQuoteChar=True arrives as 202 with 1, and then FetchAll=False as 301 with 0.
  EXPECT_EQ(FLog.Options, (std::vector<TRecordedOption>{{202, "1"}, {301, "0"}}));
  kyConnection->Close();

  // Emptied so that the check at the end shows what the plain TSQLConnection sends by itself,
  // which is nothing.
  FLog.Options.clear();
  editor->ExecuteVerb(1);
  TComponent* back = FRoot->FindComponent(u"SQLConnection1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ClassType(), TSQLConnection::StaticClass());
  EXPECT_EQ(Sorted(DumpForm(*FRoot)), Sorted(before));
  EXPECT_EQ(FDataSet1->SQLConnection(), back);
  EXPECT_EQ(FDataSet2->SQLConnection(), back);
  static_cast<TSQLConnection*>(back)->Open();
  EXPECT_EQ(FConnectedSenders.back(), back);
  EXPECT_TRUE(FLog.Options.empty());
}

TEST_F(KyDbxDesignTest, FailedRenameLeavesTheFormAsItWas) {
  // Occupies the temporary name that converting SQLConnection1 uses. Names are unique within an
  // owner, so the rename throws.
  Create<TSQLDataSet>(0, 0)->SetName(u"KyTemp_SQLConnection1");
  const std::vector<std::string> before = DumpForm(*FRoot);
  auto editor = Editor(FConnection);
  EXPECT_THROW(editor->ExecuteVerb(1), EComponentError);
  EXPECT_EQ(DumpForm(*FRoot), before);
  EXPECT_EQ(FRoot->FindComponent(u"SQLConnection1"), FConnection);
  EXPECT_EQ(editor->Component(), FConnection);
  EXPECT_EQ(FDesigner.ModifiedCount(), 0);
  EXPECT_TRUE(FDesigner.ShownMethods().empty());
}

TEST_F(KyDbxDesignTest, FailedPropertyCopyLeavesTheFormAsItWas) {
  // Must come before Refuse is set: the original has to be open for Connected to be copied as
  // true, and opening the replacement is what then fails.
  FConnection->Open();
  FLog.Refuse = true;  // the new component's open, as Connected is copied, fails
  const std::vector<std::string> before = DumpForm(*FRoot);
  EXPECT_THROW(Editor(FConnection)->ExecuteVerb(1), EDatabaseError);
  EXPECT_EQ(DumpForm(*FRoot), before);
  // The original's own session has to survive the failed copy.
  EXPECT_TRUE(FConnection->Connected());
  EXPECT_EQ(FDataSet1->SQLConnection(), FConnection);
}

TEST_F(KyDbxDesignTest, FailedRepointingPutsTheReferencesBack) {
  auto editor = Editor(FConnection);
  // Converts forward first, because the client can only hold a TKySQLConnection; the conversion
  // back is the one under test.
  editor->ExecuteVerb(1);
  auto* ky = static_cast<TKySQLConnection*>(editor->Component());
  // Refers to the connection after both datasets did, and cannot take a TSQLConnection.
  auto client = std::make_unique<TKyClient>();
  client->SetName(u"Client1");
  client->SetConnection(ky);
  FRoot->InsertComponent(std::move(client));

  const std::vector<std::string> before = DumpForm(*FRoot);
  EXPECT_THROW(editor->ExecuteVerb(1), EInvalidCast);
  EXPECT_EQ(DumpForm(*FRoot), before);
  // The dump shows references by name only, so these pointer checks prove that both datasets again
  // refer to the very same object.
  EXPECT_EQ(FDataSet1->SQLConnection(), ky);
  EXPECT_EQ(FDataSet2->SQLConnection(), ky);
  EXPECT_EQ(editor->Component(), ky);
}

// Properties of every kind, one not stored, one a reference to another component.
class TPropHolder : public TComponent {
  RTL_CLASS(TPropHolder, TComponent)
  TPropHolder() : FLines(std::make_unique<TStringList>()) {}
  TComponent* Peer() const noexcept { return FPeer; }
  void SetPeer(TComponent* v) noexcept { FPeer = v; }
  TStringList* Lines() const noexcept { return FLines.get(); }
  // Copies the contents into the list this holder owns and never adopts the caller's list, so
  // source and destination cannot end up sharing one.
  void SetLines(TStringList* v) { FLines->Assign(v); }
  UnicodeString Hidden() const { return FHidden; }
  void SetHidden(const UnicodeString& v) { FHidden = v; }
  Integer Count() const noexcept { return FCount; }
  void SetCount(Integer v) noexcept { FCount = v; }
  bool Flag() const noexcept { return FFlag; }
  void SetFlag(bool v) noexcept { FFlag = v; }
  TNotifyEvent OnChange;

  const TPropList& PublishedProps() const override {
    using C = TPropHolder;
    // Built once and shared by all instances, so nothing in it may depend on a particular object;
    // this is captured only to call the base class's PublishedProps.
    static const TPropList list = [this] {
      TPropList l = ExtendProps(TComponent::PublishedProps(),
                                {ObjProp<C, TComponent>(u"Peer", &C::Peer, &C::SetPeer),
                                 ObjProp<C, TStringList>(u"Lines", &C::Lines, &C::SetLines),
                                 StrProp<C>(u"Hidden", &C::Hidden, &C::SetHidden),
                                 IntProp<C>(u"Count", &C::Count, &C::SetCount),
                                 BoolProp<C>(u"Flag", &C::Flag, &C::SetFlag),
                                 EventProp<C>(u"OnChange", &C::OnChange)});
      // Index 4 has to be Hidden, which the copy test expects to stay empty. Adding a property
      // ahead of it would put the mark on another one.
      l[4].Stored = [](const TComponent&) { return false; };
      return l;
    }();
    return list;
  }

private:
  TComponent* FPeer = nullptr;
  std::unique_ptr<TStringList> FLines;
  UnicodeString FHidden;
  Integer FCount = 0;
  bool FFlag = false;
};

TEST(CopyComponentProperties, CopiesStoredPropertiesAndCarriesReferencesOver) {
  // Declared before the holders, so it outlives the pointers they keep to it.
  TComponent peer;
  TPropHolder source, dest;
  source.SetName(u"Source");
  source.SetPeer(&peer);
  source.Lines()->SetCommaText(u"a=1,b=2");
  source.SetHidden(u"not stored");
  source.SetCount(3);
  source.SetFlag(true);
  int changes = 0;
  source.OnChange = [&changes](TObject*) { ++changes; };

  vexdesign60::CopyComponentProperties(source, dest);
  EXPECT_EQ(dest.Peer(), &peer);
  EXPECT_EQ(source.Peer(), &peer);
  EXPECT_EQ(dest.Lines()->CommaText(), u"a=1,b=2");
  EXPECT_NE(dest.Lines(), source.Lines());
  EXPECT_EQ(dest.Hidden(), u"");
  EXPECT_EQ(dest.Count(), 3);
  EXPECT_TRUE(dest.Flag());
  // Name is left out of the copy: source and replacement could not carry the same name within one
  // owner.
  EXPECT_EQ(dest.Name(), u"");
  ASSERT_TRUE(dest.OnChange);
  // The copied handler still refers to the same counter, so calling it through dest raises changes
  // to 1.
  dest.OnChange(&dest);
  EXPECT_EQ(changes, 1);
}

}  // namespace
