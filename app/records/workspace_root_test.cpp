/*
 * Checks which workspace names are accepted, how stored names are cleaned, and which folders may
 * be created or opened. The name tests are tables run through validatedWorkspaceName, which throws
 * on a bad name, and displayableWorkspaceName, which cleans one instead; a further table holds
 * both to the same result. The tests that touch the disk share the WorkspaceRootTest fixture,
 * whose temporary folder stands in for the home folder and is handed to the functions through a
 * lookup.
 */
#include "app/records/workspace_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/records/test_support.h"

namespace nimbrel::records {
namespace {

using testing::TemporaryFolder;
using testing::writeText;
namespace fs = std::filesystem;

using Kind = WorkspaceSelectionError::Kind;

// Runs the validation for its error alone; nullopt means the name was accepted. Only
// WorkspaceSelectionError is caught, so an exception of another type escapes and fails the test.
std::optional<Kind> nameErrorOf(const std::string& name) {
  try {
    validatedWorkspaceName(name);
    return std::nullopt;
  } catch (const WorkspaceSelectionError& error) {
    return error.kind();
  }
}

TEST(ValidatedWorkspaceName, Table) {
  struct Case {
    std::string typed;
    std::string trimmed;  // empty when refused
    std::optional<Kind> error;
  };
  // White space is trimmed before control characters are looked for, so a newline at the end is
  // accepted while one between words is refused, and a name of blanks alone is empty, not invalid.
  // The name with a NUL passes its length of 8, since a plain literal would end at the NUL.
  // Literals are split after some escapes, as in "\xbc" "che", because the c would be read as
  // another hex digit.
  const std::vector<Case> cases = {
      {"Kitchen", "Kitchen", std::nullopt},
      {"  Kitchen \n\t", "Kitchen", std::nullopt},
      {"\xc2\xa0Kitchen\xe3\x80\x80", "Kitchen", std::nullopt},  // no-break and ideographic space
      {"a.b", "a.b", std::nullopt},
      {"K\xc3\xbc" "che 2", "K\xc3\xbc" "che 2", std::nullopt},
      {".hidden", ".hidden", std::nullopt},
      {"", "", Kind::emptyWorkspaceName},
      {" \n \r\n ", "", Kind::emptyWorkspaceName},
      {"a/b", "", Kind::invalidWorkspaceName},
      {"c:d", "", Kind::invalidWorkspaceName},
      // Control characters and line breaks inside the name would split the trainer's progress
      // lines and COLMAP's log lines.
      {"two\nlines", "", Kind::invalidWorkspaceName},
      {"tab\there", "", Kind::invalidWorkspaceName},
      {"carriage\rreturn", "", Kind::invalidWorkspaceName},
      {std::string("nul\0byte", 8), "", Kind::invalidWorkspaceName},
      {"escape\x1b[31m", "", Kind::invalidWorkspaceName},
      {"del\x7f", "", Kind::invalidWorkspaceName},
      {"c1\xc2\x85next", "", Kind::invalidWorkspaceName},
      {"line\xe2\x80\xa8separator", "", Kind::invalidWorkspaceName},
      {"bad\xff utf8", "", Kind::invalidWorkspaceName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameErrorOf(c.typed), c.error) << c.typed;
    // A refused name has no text to compare, and calling the validation again for it would throw
    // out of the loop.
    if (!c.error) {
      EXPECT_EQ(validatedWorkspaceName(c.typed), c.trimmed);
    }
  }
}

// A name read back from a record meets the typed name's rule by being cleaned, not refused: the
// workspace still opens.
TEST(DisplayableWorkspaceName, Table) {
  // Exactly at the limit of 241 bytes, so it must come back whole, while the same text with "more"
  // added is cut back to it.
  const std::string longest(maximumWorkspaceNameBytes, 'k');
  // A joiner is held back until a visible character follows. In the row that starts with a, the
  // first joiner is dropped because a space follows; after b the first of two joiners is held, the
  // second and the zero-width space are skipped, and c brings the held one in. The cut counts a
  // held joiner with its character: 238 letters, a 3-byte joiner and x make 242 bytes, so both the
  // joiner and x go.
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"Kitchen", "Kitchen"},
      {"K\xc3\xbc" "che 2", "K\xc3\xbc" "che 2"},
      {"  two\nlines\t ", "twolines"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"c1\xc2\x85next line\xe2\x80\xa8sep", "c1next linesep"},
      {"bad\xff utf8", "bad utf8"},
      {"\n\r\x01", ""},
      // Format characters show nothing themselves: overrides and isolates reorder the rest, zero
      // width spaces and a byte-order mark hide themselves or the whole name.
      {"\xe2\x80\x8b\xe2\x80\x8b", ""},                                  // two zero-width spaces
      {"\xef\xbb\xbfKitchen", "Kitchen"},                                 // byte-order mark
      {"photos\xe2\x80\xaegpj.exe", "photosgpj.exe"},                       // right-to-left override
      {"\xe2\x81\xa7Kitchen\xe2\x81\xa9 2", "Kitchen 2"},                   // isolate
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x81\xa0", ""},              // LRM, RLM, ALM, word joiner
      {"K\xc3\xbc\xc2\xad" "che", "K\xc3\xbc" "che"},                        // soft hyphen
      {"Flag\xf3\xa0\x81\x81", "Flag"},                                    // tag character
      {" \xe2\x80\x8b Kitchen \xe2\x80\x8b ", "Kitchen"},
      // Joiners stay inside a word (an emoji family, Persian), nowhere else.
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85",
       "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85"},
      {"\xe2\x80\x8d\xe2\x80\x8c", ""},
      {"\xe2\x80\x8dname\xe2\x80\x8c", "name"},
      {"a\xe2\x80\x8d b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8b" "c", "a b\xe2\x80\x8c" "c"},
      {longest, longest},
      {longest + "more", longest},
      {std::string(100000, 'x'), std::string(maximumWorkspaceNameBytes, 'x')},
      // The cut never splits a character, and blanks left before it are trimmed.
      {std::string(maximumWorkspaceNameBytes - 1, 'k') + "\xc3\xbc", std::string(maximumWorkspaceNameBytes - 1, 'k')},
      {std::string(maximumWorkspaceNameBytes - 2, 'k') + "  x", std::string(maximumWorkspaceNameBytes - 2, 'k')},
      {std::string(maximumWorkspaceNameBytes - 3, 'k') + "\xe2\x80\x8d" "x", std::string(maximumWorkspaceNameBytes - 3, 'k')},
  };
  // The message shows only the first 40 bytes, as one of the names is 100000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(displayableWorkspaceName(c.stored), c.shown) << c.stored.substr(0, 40);
}

// A typed name is created as it reads back from the record: each name below gives the same
// text typed and read, and the text read from it again is itself. A name that shows no visible
// character is refused typed and read as empty.
TEST(WorkspaceName, TypedAndReadByOneRule) {
  // One visible character is enough to keep the marks and fillers around it: a blank Braille
  // pattern alone gives an empty name, but between two patterns with dots it stays. Names with a
  // control character inside don't belong in this table, because typing them is refused while
  // reading them only drops the character.
  const struct {
    const char* what;
    std::string name;
    std::string shown;  // empty: refused as empty when typed
  } cases[] = {
      {"plain", "Kitchen", "Kitchen"},
      {"spaces around", "  Kitchen \t", "Kitchen"},
      {"right-to-left override", "photos\xe2\x80\xae" "gpj.exe", "photosgpj.exe"},
      {"isolates", "\xe2\x81\xa7Kitchen\xe2\x81\xa9 2", "Kitchen 2"},
      {"byte-order mark", "\xef\xbb\xbfKitchen", "Kitchen"},
      {"zero-width spaces", "\xe2\x80\x8b\xe2\x80\x8b", ""},
      {"zero-width spaces around", " \xe2\x80\x8b Kitchen \xe2\x80\x8b ", "Kitchen"},
      {"Hangul filler", "\xe3\x85\xa4\xe3\x85\xa4", ""},
      {"Hangul choseong filler", "\xe1\x85\x9f", ""},
      {"halfwidth Hangul filler", "\xef\xbe\xa0", ""},
      {"blank Braille pattern", "\xe2\xa0\x80\xe2\xa0\x80", ""},
      {"combining marks", "\xcc\x81\xcc\x88", ""},
      {"variation selectors", "\xef\xb8\x8f\xf3\xa0\x84\x80", ""},
      {"blanks of every kind", " \xe3\x85\xa4\xe2\xa0\x80\xcc\x81\xef\xb8\x8f\xe2\x80\x8d ", ""},
      {"an accent on a letter", "Cafe\xcc\x81", "Cafe\xcc\x81"},
      {"an emoji with its variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\xef\xb8\x8f"},
      {"Braille that shows", "\xe2\xa0\x81\xe2\xa0\x80\xe2\xa0\x83", "\xe2\xa0\x81\xe2\xa0\x80\xe2\xa0\x83"},
      {"emoji family",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"joiners at the ends", "\xe2\x80\x8dname\xe2\x80\x8c", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayableWorkspaceName(c.name), c.shown) << c.what;
    if (c.shown.empty()) {
      EXPECT_EQ(nameErrorOf(c.name), std::optional<Kind>(Kind::emptyWorkspaceName)) << c.what;
    } else {
      EXPECT_EQ(nameErrorOf(c.name), std::nullopt) << c.what;
      // A failed EXPECT doesn't stop the test, so without this guard a wrongly refused name would
      // throw here and the remaining rows would not run.
      if (!nameErrorOf(c.name)) {
        EXPECT_EQ(validatedWorkspaceName(c.name), c.shown) << c.what;
      }
      // Cleaning must leave a cleaned name alone, or a workspace would show another name after its
      // record is read back.
      EXPECT_EQ(displayableWorkspaceName(c.shown), c.shown) << c.what;
    }
  }
}

TEST(WorkspaceSelectionError, Texts) {
  // The trailing slash must not count as an empty last component, or the message would name no
  // folder.
  EXPECT_EQ(WorkspaceSelectionError::notFolder("/home/u/Documents/Nimbrel/").errorDescription(),
            "Nimbrel is not a folder.");
  // The message gives only the root, not the folder that was chosen.
  EXPECT_EQ(WorkspaceSelectionError::outsideDefaultWorkspaceRoot("/home/u/Desktop/K",
                                                                 "/home/u/Documents/Nimbrel")
                .errorDescription(),
            "Workspaces must be inside /home/u/Documents/Nimbrel.");
  EXPECT_EQ(WorkspaceSelectionError::workspaceRequired("/d/Nimbrel/Empty", "Nimbrel Studio")
                .errorDescription(),
            "Empty is not an Nimbrel Studio workspace.");
  EXPECT_EQ(WorkspaceSelectionError::workspaceAlreadyExists("Kitchen_NimbrelStudio")
                .errorDescription(),
            "A folder named Kitchen_NimbrelStudio already exists.");
  EXPECT_EQ(WorkspaceSelectionError::emptyWorkspaceName().errorDescription(),
            "Enter a workspace name.");
  // This one goes through what(), which must carry the same text as errorDescription().
  EXPECT_STREQ(WorkspaceSelectionError::invalidWorkspaceName().what(),
               "Workspace names cannot contain / or :.");
}

TEST(IsInsideWorkspaceRoot, PrefixTable) {
  // The test compares text against the root with one "/" at its end. That slash keeps the sibling
  // Nimbrel2 out and also means the root is not inside itself. A root that already ends in a slash
  // gets no second one, and letter case counts.
  const fs::path root = "/home/u/Documents/Nimbrel";
  EXPECT_TRUE(isInsideWorkspaceRoot("/home/u/Documents/Nimbrel/K_NimbrelStudio", root));
  EXPECT_TRUE(isInsideWorkspaceRoot("/home/u/Documents/Nimbrel/a/b/c", root));
  EXPECT_TRUE(isInsideWorkspaceRoot("/home/u/Documents/Nimbrel/x", "/home/u/Documents/Nimbrel/"));
  EXPECT_FALSE(isInsideWorkspaceRoot("/home/u/Documents/Nimbrel", root));
  EXPECT_FALSE(isInsideWorkspaceRoot("/home/u/Documents/Nimbrel2/x", root));
  EXPECT_FALSE(isInsideWorkspaceRoot("/home/u/Documents/NimbrelOther", root));
  EXPECT_FALSE(isInsideWorkspaceRoot("/home/u/Documents/nimbrel/x", root));
  // The ".." is resolved before the comparison, which leaves /home/u/Documents/Elsewhere/x;
  // compared as typed, the path would pass as inside.
  EXPECT_FALSE(isInsideWorkspaceRoot("/home/u/Documents/Nimbrel/../Elsewhere/x", root));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary home
// and no Documents folder in it.
class WorkspaceRootTest : public ::testing::Test {
 protected:
  TemporaryFolder home;
  fs::path documents() const { return home.path() / "Documents"; }
  // The returned function holds a pointer to the fixture, so it must not be used after the test
  // ends.
  DocumentsFolderLookup lookup() const {
    return [this] { return documents(); };
  }
  // Static, so that it can be passed by name as a DocumentsFolderLookup. It stands for a system
  // where the Documents folder cannot be determined.
  static fs::path failingLookup() { throw std::runtime_error("no Documents folder"); }
};

TEST_F(WorkspaceRootTest, RootIsNimbrelInDocumentsAndMadeOnDemand) {
  EXPECT_EQ(workspaceRootPath("Nimbrel", lookup()), documents() / "Nimbrel");
  EXPECT_FALSE(fs::exists(documents()));  // nothing is created by the lookup
  // Documents doesn't exist yet, so this call has to create the missing parent as well as the
  // root.
  EXPECT_EQ(ensureWorkspaceRoot("Nimbrel", lookup()), documents() / "Nimbrel");
  EXPECT_TRUE(fs::is_directory(documents() / "Nimbrel"));
  // The second call finds the folder already there and must return it without an error.
  EXPECT_EQ(ensureWorkspaceRoot("Nimbrel", lookup()), documents() / "Nimbrel");
  EXPECT_THROW(workspaceRootPath("Nimbrel", failingLookup), std::runtime_error);
}

TEST_F(WorkspaceRootTest, RegularFileInPlaceOfTheRoot) {
  writeText(documents() / "Nimbrel", "not a folder");
  try {
    ensureWorkspaceRoot("Nimbrel", lookup());
    // Reached only when nothing was thrown; without it the test would pass even if the file were
    // accepted as the root.
    FAIL();
  } catch (const WorkspaceSelectionError& error) {
    EXPECT_EQ(error.kind(), Kind::notFolder);
    EXPECT_EQ(error.errorDescription(), "Nimbrel is not a folder.");
  }
}

TEST_F(WorkspaceRootTest, CreatingTwiceKeepsTheFirst) {
  // The spaces are trimmed before the suffix is added, so this name and the plain "Kitchen" below
  // lead to the same folder.
  fs::path first = createWorkspaceFolder("  Kitchen ", "Nimbrel", "_NimbrelStudio", lookup());
  EXPECT_EQ(first, documents() / "Nimbrel" / "Kitchen_NimbrelStudio");
  // Marks the first folder, so that the check after the refused second call can tell that its
  // content was left in place.
  writeText(first / "nimbrelstudio-workspace.json", "{}");
  try {
    createWorkspaceFolder("Kitchen", "Nimbrel", "_NimbrelStudio", lookup());
    FAIL();
  } catch (const WorkspaceSelectionError& error) {
    EXPECT_EQ(error.errorDescription(), "A folder named Kitchen_NimbrelStudio already exists.");
  }
  EXPECT_TRUE(fs::exists(first / "nimbrelstudio-workspace.json"));
  // The name is refused before any folder is made from it; joined to the root, "a/b" would point
  // into a subfolder.
  EXPECT_THROW(createWorkspaceFolder("a/b", "Nimbrel", "_NimbrelStudio", lookup()),
               WorkspaceSelectionError);
}

TEST_F(WorkspaceRootTest, OpeningChecksInOrder) {
  fs::path root = ensureWorkspaceRoot("Nimbrel", lookup());
  fs::path workspace = root / "K_NimbrelStudio";
  // An empty object is enough, because only the existence of the record is tested and its content
  // is not read.
  writeText(workspace / "nimbrelstudio-workspace.json", "{}");
  fs::path empty = root / "Empty";
  fs::create_directories(empty);
  // Holds a record like a real workspace, so its place outside the root is the only reason to
  // refuse it.
  fs::path desktopCopy = home.path() / "Desktop" / "K_NimbrelStudio";
  writeText(desktopCopy / "nimbrelstudio-workspace.json", "{}");
  writeText(root / "file.txt", "x");

  // Turns the outcome into text that can be compared; an empty string means the folder was
  // accepted.
  auto errorOf = [&](const fs::path& folder) -> std::string {
    try {
      checkChosenWorkspaceFolder(folder, "Nimbrel", "Nimbrel Studio", lookup());
      return "";
    } catch (const WorkspaceSelectionError& error) {
      return error.errorDescription();
    }
  };
  EXPECT_EQ(errorOf(workspace), "");
  // There is no folder "x", so this passes only because the path is standardised before the disk
  // is asked about it.
  EXPECT_EQ(errorOf(root / "x" / ".." / "K_NimbrelStudio"), "");
  EXPECT_EQ(errorOf(desktopCopy), "Workspaces must be inside " + root.string() + ".");
  // Inside the root and a real folder, so it gets as far as the last check, the one for the
  // record.
  EXPECT_EQ(errorOf(empty), "Empty is not an Nimbrel Studio workspace.");
  EXPECT_EQ(errorOf(root / "file.txt"), "file.txt is not a folder.");
  // A missing path gives the same error as a regular file, since neither is a directory.
  EXPECT_EQ(errorOf(root / "gone"), "gone is not a folder.");

  // canOpenWorkspace applies the same three conditions but answers false where
  // checkChosenWorkspaceFolder throws.
  EXPECT_TRUE(canOpenWorkspace(workspace, "Nimbrel", lookup()));
  EXPECT_FALSE(canOpenWorkspace(desktopCopy, "Nimbrel", lookup()));
  EXPECT_FALSE(canOpenWorkspace(empty, "Nimbrel", lookup()));
  // The lookup's runtime_error is turned into false: without a root, no folder counts as a
  // workspace that can be opened.
  EXPECT_FALSE(canOpenWorkspace(workspace, "Nimbrel", failingLookup));
  // Removing the record first and the folder afterwards tests the two refusals apart: first the
  // folder stands without a record, then there is no folder at all.
  fs::remove(workspace / "nimbrelstudio-workspace.json");
  EXPECT_FALSE(canOpenWorkspace(workspace, "Nimbrel", lookup()));
  fs::remove_all(workspace);
  EXPECT_FALSE(canOpenWorkspace(workspace, "Nimbrel", lookup()));
}

}  // namespace
}  // namespace nimbrel::records
