// Decorated exceptions: reports byte for byte, placeholder filling, the
// merge rules of decorations, chains of earlier exceptions, class names
// against c++filt, and copies captured as boost exception pointers.
#include <velmont/base/exception.h>
#include <velmont/base/throw.h>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <typeinfo>

#include "testfiles.h"

namespace fixture {
// Declared outside the anonymous namespace, so its demangled name is the plain fixture::DiskFull.
// It adds no members, which leaves its type as the one thing that tells it from its base when
// thrown.
struct DiskFull : Velmont::Base::Exception {};
}  // namespace fixture

namespace {

using Velmont::Base::CleanTypeName;
using Velmont::Base::Exception;
using Velmont::Base::ExceptionDecoration;
using Velmont::Base::ExceptionInfo;
using Velmont::Base::GetExceptionClassName;
using Velmont::Base::Exceptions::OSException;
using Text = ExceptionInfo<std::string>;
using Int = ExceptionInfo<int>;

// Renders one block through Print, without the rules, the heading and the user message line that
// ReportText puts around it.
std::string Block(const ExceptionDecoration &d, int indent) {
  std::ostringstream out;
  d.Print(out, indent);
  return out.str();
}

std::string Filled(const ExceptionDecoration &d, const std::string &text) {
  std::ostringstream out;
  d.Fill(out, text);
  return out.str();
}

// Stamps by hand the four site items that VL_BASE_THROW leaves on a thrown object, so the expected
// reports can hold fixed files and lines.
void AddSite(Exception &e, const char *file, int line, const char *function,
             const char *type) {
  e << Text("ThrowFile", file) << Int("ThrowLine", line) << Text("ThrowFunction", function)
    << Text("ExceptionClass", type);
}

// C, with A attached, A itself carrying B.
TEST(ExceptionReport, ChainPrintsEveryBlockIndentedByItsDepth) {
  Exception b;
  b << Int("Code", 7);
  Exception a;
  // The items go in out of order and the report lists them sorted by key: Path comes before
  // UserMessage and UserTitle.
  a << Text("UserMessage", "Cannot read %%(Path)%%") << Text("Path", "/x")
    << Text("UserTitle", "Read error");
  AddSite(a, "a.cpp", 12, "Velmont::A", "A");
  // B must be attached before A is handed to C. Attaching takes A together with its chain as it
  // stands at that moment, which is how C ends up with two earlier exceptions.
  a.AttachPrevious(b);
  Exception c;
  c << Text("UserMessage", "Disk %%(Drive)%% is full") << Text("Drive", "D:");
  AddSite(c, "c.cpp", 30, "Velmont::C", "C");
  c.AttachPrevious(a);

  const std::string rule(80, '+');
  // C's block is indented by 2, A's by 4 and B's by 6, with items two columns deeper. The "unknown
  // source file" line is the exception: it has one leading space whatever the depth. Filled texts
  // are listed for the earlier exceptions, while C's own filled message stands on the "User
  // message" line.
  EXPECT_EQ(c.ReportText(),
            rule + "\n"
            "EXCEPTION REPORT\n"
            "  User message is 'Disk D: is full'\n"
            "  Threw exception of type C\n"
            "  From c.cpp:30 in 'Velmont::C'\n"
            "  Decoration is...\n"
            "    [Drive] = D:\n"
            "    [UserMessage] = Disk %%(Drive)%% is full\n"
            "\n"
            "    -------\n"
            "    PREVIOUSLY THREW\n"
            "    Threw exception of type A\n"
            "    From a.cpp:12 in 'Velmont::A'\n"
            "    Decoration is...\n"
            "      [FilledUserMessage] = Cannot read /x\n"
            "      [FilledUserTitle] = Read error\n"
            "      [Path] = /x\n"
            "      [UserMessage] = Cannot read %%(Path)%%\n"
            "      [UserTitle] = Read error\n"
            "    -------\n"
            "\n"
            "      -------\n"
            "      PREVIOUSLY THREW\n"
            "      Threw exception of type unknown type\n"
            " unknown source file at unknown line in unknown function\n"
            "      Decoration is...\n"
            "        [Code] = 7\n"
            "        [FilledUserMessage] = \n"
            "      -------\n" +
                rule + "\n");
  ASSERT_EQ(c.previous().size(), 2u);
  // The chain runs from the latest to the earliest, so back() is B, the one that was attached
  // first.
  EXPECT_EQ(*c.previous().back().GetInt("Code"), 7);
}

TEST(ExceptionReport, BlocksOfSparseDecorations) {
  Exception none;
  // With nothing to list, the "Decoration is..." heading is left out too.
  EXPECT_EQ(Block(none, 2),
            "  Threw exception of type unknown type\n"
            " unknown source file at unknown line in unknown function\n");
  // The full report prints its user message line even when there is no message.
  EXPECT_NE(none.ReportText().find("\n  User message is ''\n"), std::string::npos);

  Exception site;
  AddSite(site, "f.cpp", 3, "F", "T");
  // The site items are told in the two opening lines and kept out of the list, so a decoration
  // holding just these four prints no list either.
  EXPECT_EQ(Block(site, 0), "Threw exception of type T\nFrom f.cpp:3 in 'F'\n");

  // Site items of the wrong type count as missing; a user message held as
  // a number fills to nothing but is listed.
  Exception odd;
  // The site keys are left out of the list by name: ThrowFile and ThrowLine hold the wrong types
  // here, yet neither shows up below "Decoration is...".
  odd << Int("ThrowFile", 1) << Text("ThrowLine", "9") << Int("UserMessage", 42);
  EXPECT_EQ(odd.GetUserMessage(), "");
  EXPECT_EQ(Block(odd, 1),
            " Threw exception of type unknown type\n"
            " unknown source file at unknown line in unknown function\n"
            " Decoration is...\n"
            "   [UserMessage] = 42\n");
  std::ostringstream whole;
  whole << odd;
  // Streaming an exception gives its own block at indent 0, not the full report.
  EXPECT_EQ(whole.str(), Block(odd, 0));
}

TEST(ExceptionDecoration, FillsPlaceholders) {
  ExceptionDecoration d;
  d << Text("Drive", "D:") << Int("N", 7);
  // A name without an item becomes "(name unknown)", and an empty name follows the same rule,
  // giving "( unknown)". A placeholder needs its whole closing ")%%": "%%(N)%" and an opening that
  // is not closed are copied as they stand, as is a ")%%" with no opening before it.
  const struct {
    const char *text, *filled;
  } cases[] = {
      {"Disk %%(Drive)%% is full", "Disk D: is full"},
      {"Disk %%(Other)%% is full", "Disk (Other unknown) is full"},
      {"%%(N)%%%%(Drive)%%", "7D:"},
      {"%%()%%", "( unknown)"},
      {"open %%(Drive and no close", "open %%(Drive and no close"},
      {")%% %%(Drive)%% %%(", ")%% D: %%("},
      {"%%(N)%", "%%(N)%"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Filled(d, c.text), c.filled) << c.text;

  ExceptionDecoration noDrive;
  noDrive << Text("UserMessage", "Disk %%(Drive)%% is full");
  // The stored text keeps its placeholder and is filled at the time of the call, so the Drive item
  // added next changes the answer without touching UserMessage.
  EXPECT_EQ(noDrive.GetUserMessage(), "Disk (Drive unknown) is full");
  noDrive << Text("Drive", "E:");
  EXPECT_EQ(noDrive.GetUserMessage(), "Disk E: is full");
  std::ostringstream value;
  noDrive.PrintValue(value, "Missing");
  // A missing item prints in the same form that filling uses for it.
  EXPECT_EQ(value.str(), "(Missing unknown)");
}

TEST(ExceptionDecoration, AddReplacesMergeAndAssignmentKeep) {
  ExceptionDecoration d;
  // Adding under a key already present replaces the value, unlike Merge below, where the value
  // already held wins: 2 stays although the other side brings 3.
  d << Int("ThrowLine", 1) << Int("ThrowLine", 2);
  EXPECT_EQ(*d.GetInt("ThrowLine"), 2);
  // A typed getter returns null when the item exists but holds another type.
  EXPECT_EQ(d.GetString("ThrowLine"), nullptr);

  ExceptionDecoration other;
  other << Int("ThrowLine", 3) << Text("Extra", "x");
  d.Merge(other);
  EXPECT_EQ(*d.GetInt("ThrowLine"), 2);
  EXPECT_EQ(*d.GetString("Extra"), "x");

  ExceptionDecoration target;
  target << Text("Kept", "k") << Int("ThrowLine", 9);
  target = other;  // merges: nothing removed, nothing present replaced
  EXPECT_EQ(*target.GetString("Kept"), "k");
  EXPECT_EQ(*target.GetInt("ThrowLine"), 9);
  EXPECT_EQ(*target.GetString("Extra"), "x");
  // Assigning to itself must leave the three items Kept, ThrowLine and Extra in place.
  target = target;
  EXPECT_EQ(target.items().size(), 3u);

  // A copy holds clones: same keys and values, items of its own.
  ExceptionDecoration copy(other);
  ASSERT_EQ(copy.items().size(), 2u);
  EXPECT_NE(copy.Find("Extra"), other.Find("Extra"));
  EXPECT_EQ(copy.Find("Extra")->name, other.Find("Extra")->name);
  // The cast holds because Extra was added as a Text; the check shows that the clone kept that
  // type.
  EXPECT_EQ(static_cast<const Text *>(copy.Find("Extra"))->ValueType(), typeid(std::string));
}

TEST(ExceptionChain, AttachingReplacesTheChainAndKeepsFilledTexts) {
  Exception first, second, target;
  first << Text("UserSummary", "S %%(K)%%") << Text("K", "v");
  Exception deeper;
  deeper << Text("Deep", "d");
  first.AttachPrevious(deeper);
  target.AttachPrevious(first);
  ASSERT_EQ(target.previous().size(), 2u);
  const ExceptionDecoration &front = target.previous().front();
  // Attaching adds FilledUserMessage even when the exception has no UserMessage. The summary,
  // detail and title get a filled twin just where the source item exists, so here "S %%(K)%%" with
  // K = v gives "S v" and the other two stay absent.
  EXPECT_EQ(*front.GetString("FilledUserMessage"), "");
  EXPECT_EQ(*front.GetString("FilledUserSummary"), "S v");
  EXPECT_EQ(front.GetString("FilledUserDetail"), nullptr);
  EXPECT_EQ(front.GetString("FilledUserTitle"), nullptr);

  // Attaching again makes the chain a copy of the new one: no item of the
  // old chain survives in it.
  Exception other;
  other << Text("Other", "3");
  second << Text("Second", "2");
  second.AttachPrevious(other);
  target.AttachPrevious(second);
  ASSERT_EQ(target.previous().size(), 2u);
  EXPECT_EQ(*target.previous().front().GetString("Second"), "2");
  EXPECT_EQ(target.previous().front().Find("K"), nullptr);
  EXPECT_EQ(target.previous().back().Find("Deep"), nullptr);
  EXPECT_EQ(target.previous().back().items().size(), 2u);  // Other, FilledUserMessage

  // Attaching itself keeps its chain behind a copy of its own items.
  target << Text("Own", "o");
  // The chain held two entries, second and other. The copy of target goes in front of them, which
  // makes three.
  target.AttachPrevious(target);
  ASSERT_EQ(target.previous().size(), 3u);
  EXPECT_EQ(*target.previous().front().GetString("Own"), "o");

  // Assignment merges the items and copies the chain.
  Exception assigned;
  assigned << Text("Own", "mine");
  assigned.AttachPrevious(deeper);
  // Own is present on both sides and keeps "mine", but the chain is replaced outright: the
  // attached deeper gives way to target's three entries.
  assigned = target;
  EXPECT_EQ(*assigned.GetString("Own"), "mine");
  ASSERT_EQ(assigned.previous().size(), 3u);
  EXPECT_EQ(assigned.previous().back().Find("Deep"), nullptr);
  EXPECT_EQ(*assigned.previous().back().GetString("Other"), "3");
}

TEST(ExceptionClassName, CleansReadableNames) {
  // A leading "class " is dropped, while "struct", a longer word such as "classy" and a later
  // "class" stay. A comma gains a blank after it and a star a blank before it, so a star that
  // already had one ends up with two, and "int**" becomes "int * *".
  const struct {
    const char *in, *out;
  } cases[] = {
      {"class std::map<int,float> *", "std::map<int, float>  *"},
      {"struct S", "struct S"},
      {"classy", "classy"},
      {"a class b", "a class b"},
      {"int**", "int * *"},
      {",", ", "},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(CleanTypeName(c.in), c.out) << c.in;
  EXPECT_EQ(CleanTypeName(nullptr), "");
}

// type.name() is the mangled name with GCC and Clang, and -t makes c++filt read it as a type. The
// trailing newline of the command's output has to go before names can be compared.
std::string Demangled(const std::type_info &type) {
  std::string out = RunCommand(std::string("c++filt -t '") + type.name() + "'");
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

TEST(ExceptionThrow, SiteItemsAndClassNameMatchCxxFilt) {
  EXPECT_EQ(GetExceptionClassName(OSException("x")), Demangled(typeid(OSException)));
  // The literal pins the name itself, so the check does not rest on the tool alone.
  EXPECT_EQ(GetExceptionClassName(OSException("x")), "Velmont::Base::Exceptions::OSException");
  int line = 0;
  try {
    fixture::DiskFull e;
    e << Text("UserMessage", "full");
    // __LINE__ + 1 names the line of the throw, so the two statements must stay next to each
    // other.
    line = __LINE__ + 1;
    VL_BASE_THROW(e, "fixture::Write");
  } catch (const fixture::DiskFull &e) {
    // The file is recorded without its folder.
    EXPECT_EQ(*e.GetString("ThrowFile"), "exception_test.cpp");
    EXPECT_EQ(*e.GetInt("ThrowLine"), line);
    EXPECT_EQ(*e.GetString("ThrowFunction"), "fixture::Write");
    EXPECT_EQ(*e.GetString("ExceptionClass"), Demangled(typeid(fixture::DiskFull)));
    EXPECT_EQ(e.GetUserMessage(), "full");
    return;
  }
  ADD_FAILURE() << "not caught as its own type";
}

TEST(ExceptionThrow, CapturedCopyKeepsEveryItem) {
  Exception earlier;
  earlier << Text("UserMessage", "earlier");
  std::string report;
  boost::exception_ptr captured;
  try {
    OSException e("Disk %%(Drive)%% is full");
    e << Text("Drive", "D:");
    e.AttachPrevious(earlier);
    // Taken before the throw, so this report has no site items yet. That is why the comparison
    // below covers just the part from the first chain block on.
    report = e.ReportText();
    VL_BASE_THROW(e, "Velmont::Test");
  } catch (...) {
    // The pointer keeps the exception past the end of this handler, so it can be thrown again
    // outside it.
    captured = boost::current_exception();
  }
  ASSERT_TRUE(captured);
  try {
    boost::rethrow_exception(captured);
  } catch (const Exception &e) {
    EXPECT_EQ(e.GetUserMessage(), "Disk D: is full");
    // Six items: the message given to the constructor, Drive, and the file, line, function and
    // class added by the throw.
    EXPECT_EQ(e.items().size(), 6u);
    ASSERT_EQ(e.previous().size(), 1u);
    EXPECT_EQ(*e.previous().front().GetString("FilledUserMessage"), "earlier");
    // The copy reports what the thrown object would, plus its site.
    std::string text = e.ReportText();
    EXPECT_NE(text.find("  From exception_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("in 'Velmont::Test'"), std::string::npos);
    EXPECT_NE(text.find(report.substr(report.find("\n    -------"))), std::string::npos);
    return;
  }
  ADD_FAILURE() << "the captured copy is not an Exception";
}

}  // namespace
