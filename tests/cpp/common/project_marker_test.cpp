/*
 * Checks the marker file that ties a folder to a project id: reading, writing, searching upwards,
 * caching and deleting. Each test gets its own temporary folder, a cache of its own and a clock
 * moved by hand. Many tests change the file behind the cache's back, so that the id returned shows
 * whether it came from the cache or from disk. Others put links, folders, a pipe or oversized
 * files where the marker belongs and check that the search passes over them while reading throws.
 */
#include "common/project_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "support/fixtures.hpp"

namespace tarnel::project {
namespace {
namespace fs = std::filesystem;

// A time source that tests advance by changing now, so cache expiry needs no waiting. The function
// from clock() keeps a pointer to this object, which must therefore outlive the cache using it and
// must not move.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ProjectIdCache::Clock clock() {
    return [this] { return now; };
  }
};

fs::path marker_of(const fs::path& root) { return root / ".tarnel" / ".project_id"; }

// Creates the missing parent folders and replaces earlier content. Binary mode keeps the bytes as
// given, which matters for tests about line ends and invalid text.
void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ProjectMarker : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and that string
    // then holds the path of the new folder.
    std::string pattern = (fs::temp_directory_path() / "tarnel-marker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  // Must stay declared before cache: members are initialised in this order, and the cache receives
  // a function that points to this clock.
  FakeClock clock;
  ProjectIdCache cache{clock.clock()};
};

TEST_F(ProjectMarker, ContentsReadAsTrimmedIds) {
  const json::Value table = testing::load_fixture("project_marker.json");
  int index = 0;
  for (const auto& row : table["marker_reads"]) {
    // A fresh root for each row, since an id cached for an earlier row would otherwise answer for
    // a shared path.
    const fs::path root = dir / std::to_string(index++);
    put_file(marker_of(root), row["content"].get<std::string>());
    SCOPED_TRACE(json::dumps(row["content"]));
    EXPECT_EQ(read_project_id(root, cache), row["project_id"].get<std::string>());
  }
}

TEST_F(ProjectMarker, WritesHoldTheIdAndOneNewline) {
  const json::Value table = testing::load_fixture("project_marker.json");
  int index = 0;
  for (const auto& row : table["marker_writes"]) {
    // Neither this root nor its parent exists yet, so the write has to create the whole chain of
    // folders.
    const fs::path root = dir / std::to_string(index++) / "not-yet-there";
    write_project_id(root, row["project_id"].get<std::string>(), cache);
    EXPECT_EQ(file_bytes(marker_of(root)), row["content"].get<std::string>());
    // Writing also fills the cache; without this the read below would not prove that the file can
    // be read back.
    cache.clear();
    EXPECT_EQ(read_project_id(root, cache), row["project_id"].get<std::string>());
  }
}

TEST_F(ProjectMarker, FindWalksUpToTheNearestRegularMarker) {
  put_file(marker_of(dir / "outer"), "outer-id\n");
  const fs::path start = dir / "outer" / "a" / "b";
  fs::create_directories(start);
  EXPECT_EQ(find_project_root(start), dir / "outer");

  // A folder where the marker file should be is no marker: the walk goes on.
  fs::create_directories(marker_of(dir / "outer" / "a"));
  EXPECT_EQ(find_project_root(start), dir / "outer");

  // The two ".." parts and the empty last part must be resolved before the comparison:
  // outer/a/b/../../ is outer itself.
  EXPECT_EQ(find_project_root(dir / "outer" / "a" / "b" / ".." / ".." / ""), dir / "outer");
  EXPECT_EQ(find_project_root(dir / "no" / "such" / "folder"), std::nullopt);
}

// Links in place of the marker or its folder: never read, never written
// through. Each case links `<root>/.tarnel` or `<root>/.tarnel/.project_id` to
// something outside the project, below a real marker further up.
TEST_F(ProjectMarker, LinkedMarkersAreNeitherReadNorWrittenThrough) {
  // The link function plants one kind of link in the project, and target is the place where a read
  // or write that followed it would end up.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> link;
    fs::path target;  // relative to `outside`
  };
  const std::vector<Case> cases = {
      {"marker links to a file",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / ".tarnel");
         fs::create_symlink(outside / "secret.txt", marker_of(root));
       },
       "secret.txt"},
      {"marker links to a folder",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / ".tarnel");
         fs::create_directory_symlink(outside / "folder", marker_of(root));
       },
       "folder"},
      {"marker is a dangling link",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / ".tarnel");
         fs::create_symlink(outside / "created-by-write", marker_of(root));
       },
       "created-by-write"},
      {"marker folder is a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root);
         fs::create_directory_symlink(outside / "other" / ".tarnel", root / ".tarnel");
       },
       "other/.tarnel/.project_id"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir / std::to_string(index++);
    const fs::path outside = base / "outside";
    put_file(outside / "secret.txt", "API_KEY=sk-secret\n");
    fs::create_directories(outside / "folder");
    put_file(marker_of(outside / "other"), "other-project\n");
    // The real marker further up gives the search a right answer: it must pass the linked one in
    // "p" and arrive here.
    put_file(marker_of(base / "outer"), "outer-id\n");
    const fs::path root = base / "outer" / "p";
    c.link(root, outside);
    // Recorded before any call, so that the dangling case can show that its target was not created
    // by the write.
    const bool target_existed = fs::exists(outside / c.target);
    // Stays empty when the target is a folder or does not exist; the byte comparison below is then
    // skipped.
    const std::string target_bytes = fs::is_regular_file(outside / c.target) ? file_bytes(outside / c.target) : "";

    // The folder "sub" is never created, so the search also has to cope with a start that does not
    // exist.
    EXPECT_EQ(find_project_root(root / "sub"), base / "outer");
    EXPECT_THROW(read_project_id(root, cache), fs::filesystem_error);
    EXPECT_THROW(write_project_id(root, "new-id", cache), fs::filesystem_error);

    EXPECT_EQ(fs::exists(outside / c.target), target_existed);
    if (!target_bytes.empty()) EXPECT_EQ(file_bytes(outside / c.target), target_bytes);
    EXPECT_THROW(read_project_id(root, cache), fs::filesystem_error);  // the refused write cached nothing
  }
}

TEST_F(ProjectMarker, OversizedOrSpecialMarkersAreNoMarkers) {
  put_file(marker_of(dir), "outer-id\n");
  // Two letters and 4095 spaces make 4097 bytes, one above the limit of 4096. The size counts
  // before trimming, although the id itself would be only "id".
  put_file(marker_of(dir / "big"), "id" + std::string(4095, ' '));
  fs::create_directories(dir / "fifo" / ".tarnel");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so an ordinary
  // open would hang the test.
  ASSERT_EQ(::mkfifo(marker_of(dir / "fifo").c_str(), 0644), 0);
  for (const char* name : {"big", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_project_root(dir / name), dir);
    EXPECT_THROW(read_project_id(dir / name, cache), fs::filesystem_error);
  }
  // 4 KiB exactly is still a marker.
  put_file(marker_of(dir / "big"), "id" + std::string(4094, ' '));
  EXPECT_EQ(find_project_root(dir / "big"), dir / "big");
  EXPECT_EQ(read_project_id(dir / "big", cache), "id");
}

TEST_F(ProjectMarker, WritingReplacesTheMarkerWholeWithTheUsualModes) {
  // The mask belongs to the whole process, so it is put back before the checks. With 022, the
  // usual modes 0666 and 0777 come out as 0644 for the file and 0755 for the folder.
  const mode_t previous = ::umask(022);
  put_file(marker_of(dir), "old\n");
  write_project_id(dir, "new", cache);
  write_project_id(dir / "fresh", "fresh-id", cache);
  ::umask(previous);

  EXPECT_EQ(file_bytes(marker_of(dir)), "new\n");
  for (const fs::path& root : {dir, dir / "fresh"}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / ".tarnel")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".project_id"});  // no temporary file left behind
    EXPECT_EQ(fs::status(marker_of(root)).permissions(), fs::perms(0644));
  }
  EXPECT_EQ(fs::status(dir / "fresh" / ".tarnel").permissions(), fs::perms(0755));
}

TEST_F(ProjectMarker, RelativeStartsAndRootsResolveAgainstTheWorkingFolder) {
  put_file(marker_of(dir / "p"), "first\n");
  // The working folder is shared by the whole process. The checks in between are non-fatal, so a
  // failed one still reaches the line that restores it before TearDown removes the folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir / "p");
  EXPECT_EQ(find_project_root("."), dir / "p");
  EXPECT_EQ(read_project_id(".", cache), "first");
  put_file(marker_of(dir / "p"), "second\n");
  // The file already says "second", so "first" can only come from the entry stored under ".". Both
  // spellings must therefore resolve to the same absolute path, even though "sub" does not exist.
  EXPECT_EQ(read_project_id(dir / "p" / "sub" / "..", cache), "first");  // same cache entry
  fs::current_path(previous);
}

TEST_F(ProjectMarker, ReadsWithinTheCacheLifetimeDoNotReadTheFileAgain) {
  put_file(marker_of(dir), "first\n");
  EXPECT_EQ(read_project_id(dir, cache), "first");
  put_file(marker_of(dir), "second\n");  // rewritten by another process
  // One millisecond short of the 300 second lifetime, so the stored id still answers.
  clock.now += std::chrono::milliseconds(299'999);
  EXPECT_EQ(read_project_id(dir, cache), "first");
  clock.now += std::chrono::milliseconds(1);  // exactly 300 s after storing: expired
  EXPECT_EQ(read_project_id(dir, cache), "second");
}

TEST_F(ProjectMarker, MissingOrUndecodableMarkersFailAndAreNotCached) {
  EXPECT_THROW(read_project_id(dir, cache), fs::filesystem_error);
  // The byte ff cannot occur in UTF-8, so the content cannot be decoded as an id.
  put_file(marker_of(dir), "\xff" "id\n");
  EXPECT_THROW(read_project_id(dir, cache), fs::filesystem_error);
  put_file(marker_of(dir), "late\n");
  // The clock has not moved since the two failures, so a remembered failure would still be in
  // force here.
  EXPECT_EQ(read_project_id(dir, cache), "late");
}

TEST_F(ProjectMarker, TheWriterReadsItsOwnMarkerWithoutTheFile) {
  put_file(marker_of(dir), "old\n");
  EXPECT_EQ(read_project_id(dir, cache), "old");
  // A successful write replaces the cached id at once, so the writer does not see the later change
  // to the file within the cache lifetime.
  write_project_id(dir, "new", cache);
  put_file(marker_of(dir), "tampered\n");
  EXPECT_EQ(read_project_id(dir, cache), "new");
}

TEST_F(ProjectMarker, AFailedWriteLeavesTheCacheAsItWas) {
  put_file(marker_of(dir), "old\n");
  EXPECT_EQ(read_project_id(dir, cache), "old");
  fs::remove(marker_of(dir));
  // A folder in the marker's place blocks the write even for a user whom permission bits would not
  // stop.
  fs::create_directory(marker_of(dir));  // the file cannot be written now
  EXPECT_THROW(write_project_id(dir, "new", cache), fs::filesystem_error);
  // The marker path is now a folder and reading it would throw, so "old" must come from the cache
  // entry that the failed write left alone.
  EXPECT_EQ(read_project_id(dir, cache), "old");
}

TEST_F(ProjectMarker, InvalidationDropsOneRootOrAll) {
  for (const char* name : {"a", "b"}) {
    put_file(marker_of(dir / name), "old\n");
    EXPECT_EQ(read_project_id(dir / name, cache), "old");
    // From here the file and the cache disagree: "new" means the entry was dropped, "old" that it
    // was kept.
    put_file(marker_of(dir / name), "new\n");
  }
  invalidate_project_id_cache(dir / "a", cache);
  EXPECT_EQ(read_project_id(dir / "a", cache), "new");
  EXPECT_EQ(read_project_id(dir / "b", cache), "old");
  // Without a root the whole cache is cleared, which also reaches the entry of "b" that the call
  // for "a" left in place.
  invalidate_project_id_cache(std::nullopt, cache);
  EXPECT_EQ(read_project_id(dir / "b", cache), "new");
}

TEST_F(ProjectMarker, DeletingRemovesTheMarkerAndItsFolderWhenLeftEmpty) {
  write_project_id(dir / "p", "id-1", cache);
  put_file(marker_of(dir / "q"), "id-2\n");
  put_file(dir / "q" / ".tarnel" / "notes.txt", "keep me");

  // The second argument is the home data folder, which is kept even when left empty. Here it
  // matches neither project, so the folder of "p" goes, while the notes file keeps the one of "q".
  delete_project_configs({dir / "p", dir / "q"}, dir / "home" / ".tarnel", cache);

  EXPECT_FALSE(fs::exists(dir / "p" / ".tarnel"));
  EXPECT_FALSE(fs::exists(marker_of(dir / "q")));
  EXPECT_EQ(file_bytes(dir / "q" / ".tarnel" / "notes.txt"), "keep me");
  EXPECT_THROW(read_project_id(dir / "p", cache), fs::filesystem_error);  // cached id dropped
}

TEST_F(ProjectMarker, DeletingTheMarkerOfTheHomeFolderKeepsTheHomeDataFolder) {
  const fs::path home = dir / "home";
  put_file(home / ".tarnel" / "db" / "runs.sqlite", "data");
  write_project_id(home, "home-project", cache);

  delete_project_configs({home}, home / ".tarnel", cache);

  EXPECT_EQ(file_bytes(home / ".tarnel" / "db" / "runs.sqlite"), "data");
  EXPECT_FALSE(fs::exists(marker_of(home)));

  // Even when nothing else is in it yet, the home data folder stays.
  fs::remove_all(home / ".tarnel" / "db");
  write_project_id(home, "home-project", cache);
  // The same home folder is now passed under another path. Comparing the path text would miss the
  // match and remove the folder, which is empty once its marker is gone.
  fs::create_directory_symlink(home / ".tarnel", dir / "home-data-link");
  delete_project_configs({home}, dir / "home-data-link", cache);
  EXPECT_TRUE(fs::is_directory(home / ".tarnel"));
  EXPECT_FALSE(fs::exists(marker_of(home)));
}

TEST_F(ProjectMarker, DeletingNeverFollowsALinkedMarkerFolder) {
  put_file(marker_of(dir / "target"), "other-project\n");
  fs::create_directory(dir / "p");
  fs::create_directory_symlink(dir / "target" / ".tarnel", dir / "p" / ".tarnel");

  delete_project_configs({dir / "p"}, dir / "home", cache);

  // Both ends must survive: the link itself, and the other project's marker that deleting through
  // the link would have removed.
  EXPECT_TRUE(fs::is_symlink(dir / "p" / ".tarnel"));
  EXPECT_EQ(file_bytes(marker_of(dir / "target")), "other-project\n");
}

TEST_F(ProjectMarker, DeletingALocationWithoutMarkerFailsNothingAndDropsItsCacheEntry) {
  put_file(marker_of(dir / "p"), "cached\n");
  EXPECT_EQ(read_project_id(dir / "p", cache), "cached");
  fs::remove_all(dir / "p" / ".tarnel");
  fs::create_directories(marker_of(dir / "folder-marker"));
  put_file(dir / "a-file", "x");

  // Four locations with nothing to delete: the marker folder is gone, the root is missing, the
  // root is a file, and the marker is a folder. None of them may raise an error.
  delete_project_configs({dir / "p", dir / "missing", dir / "a-file", dir / "folder-marker"}, dir / "home", cache);

  // With the file gone, only a leftover cache entry could still supply an id, so the exception
  // proves that it was dropped.
  EXPECT_THROW(read_project_id(dir / "p", cache), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(marker_of(dir / "folder-marker")));
}

TEST_F(ProjectMarker, AFailedDeletionStopsTheList) {
  put_file(marker_of(dir / "later"), "id\n");
  const fs::path unusable = dir / std::string(300, 'x');  // longer than any file name may be
  try {
    // A name that is too long is a real error, unlike a missing root, and is not skipped.
    // Locations are handled in order, so the exception names the first one and "later" keeps its
    // marker.
    delete_project_configs({unusable, dir / "later"}, dir / "home", cache);
    FAIL() << "expected a failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), unusable);
  }
  EXPECT_TRUE(fs::exists(marker_of(dir / "later")));
}

}  // namespace
}  // namespace tarnel::project
