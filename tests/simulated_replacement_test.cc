// The replacement protocol walked through every step on a simulated file
// system that answers as each kind of system does: every primitive failed
// in turn, the run stopped dead after every primitive, and another program
// acting between any two. These run on every build and every target.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/sort_run.h"
#include "platform/private_name.h"
#include "replace/replacement.h"
#include "replace/run_file.h"
#include "tests/fakes/simulated_file_system.h"
#include "tests/stdout_capture.h"

namespace zorvek {
namespace {

using testing::SimulatedFileSystem;
using testing::SystemRules;

const std::string OLD = "  Index\nzeta Z\nalpha A\n";
const std::string SORTED = "  Index\r\nalpha A\nzeta Z\n";
const char LISTING[] = "INDEX.TXT";
const char TEMP[] = "ZORVEK.$$$";
constexpr uint64_t RUNNER = 1000;
constexpr uint64_t OTHER_USER = 1001;
constexpr uint32_t LISTING_MODE = 0640;

struct SystemCase {
  SystemRules rules;
  uint64_t listing_owner = RUNNER;
  uint32_t listing_mode = LISTING_MODE;
  bool listing_held_open = false;  // another program has it open
  int status = 0;                  // a run's status when nothing else goes wrong
  bool backup_kept = false;        // ... and, on failure, the backup stays
  bool listing_encrypted = false;  // kept encrypted by the system (EFS)
  // Walked through with every backup name taken too (a thousand names make
  // each step slow; systems whose way there is another's are left out).
  bool every_name_taken = true;
};

// File systems users plug in, as they answer where they differ from a local
// Linux disk.
std::vector<SystemRules> disk_systems() {
  std::vector<SystemRules> all;
  {
    SystemRules r{"exFAT through FUSE (no links, no refusal to replace)"};
    r.hard_links = false;
    r.exchange = false;
    r.no_replace_refused = true;
    r.descriptors_by_name = true;
    r.removal_of_open_hides = true;
    all.push_back(r);
  }
  {
    SystemRules r{"exFAT in the kernel (no links)"};
    r.hard_links = false;
    r.exchange = false;
    all.push_back(r);
  }
  {
    SystemRules r{"NTFS in the kernel (no exchange)"};
    r.exchange = false;
    all.push_back(r);
  }
  {
    SystemRules r{"NTFS through FUSE (hidden removal of open files)"};
    r.exchange = false;
    r.no_replace_refused = true;
    r.descriptors_by_name = true;
    r.removal_of_open_hides = true;
    all.push_back(r);
  }
  {
    SystemRules r{"sshfs"};
    r.exchange = false;
    r.no_replace_refused = true;
    r.descriptors_by_name = true;
    r.removal_of_open_hides = true;
    r.locks_per_mount = true;
    all.push_back(r);
  }
  {
    SystemRules r{"9p (an open file is lost with its last name)"};
    r.exchange = false;
    r.no_replace_refused = true;
    r.descriptors_by_name = true;
    all.push_back(r);
  }
  return all;
}

std::vector<SystemCase> systems() {
  std::vector<SystemCase> all;
  all.push_back({{"Linux"}});
  {
    SystemCase c{{"Linux, current directory on another file system"}};
    c.rules.current_on_other_device = true;
    all.push_back(c);
  }
  {
    SystemCase c{{"Linux, protected hard links, another user's listing"}};
    c.rules.protected_hardlinks = true;
    c.listing_owner = OTHER_USER;
    c.listing_mode = 0644;
    all.push_back(c);
  }
  {
    SystemCase c{{"Linux, listing in the current directory"}};
    c.rules.one_directory = true;
    all.push_back(c);
  }
  {
    SystemCase c{{"NTFS, rename with POSIX semantics"}};
    c.rules.exchange = false;
    c.rules.directory_locks = false;
    c.rules.pending_deletion_visible = true;
    all.push_back(c);
  }
  {
    SystemCase c{{"NTFS, classic rename, listing held open"}};
    c.rules.exchange = false;
    c.rules.directory_locks = false;
    c.rules.rename_over_open_fails = true;
    c.rules.other_holder_blocks_delete = true;
    c.rules.pending_deletion_visible = true;
    c.listing_held_open = true;
    c.status = 255;
    all.push_back(c);
  }
  {
    SystemCase c{{"FAT, no hard links"}};
    c.rules.exchange = false;
    c.rules.hard_links = false;
    all.push_back(c);
  }
  {
    SystemCase c{{"SMB share (cifs)"}};
    c.rules.exchange = false;
    c.rules.close_drops_locks = true;
    c.rules.rename_over_open_deletes = true;
    all.push_back(c);
  }
  {
    SystemCase c{{"SMB share (cifs), listing held open"}};
    c.rules.exchange = false;
    c.rules.close_drops_locks = true;
    c.rules.rename_over_open_deletes = true;
    c.listing_held_open = true;
    all.push_back(c);
  }
  {
    // The run's own file cannot be encrypted in the current directory: it
    // lies beside the listing instead.
    SystemCase c{{"NTFS, encrypted listing, current directory on FAT"}};
    c.rules.exchange = false;
    c.rules.pending_deletion_visible = true;
    c.rules.encryption = true;
    c.rules.current_without_encryption = true;
    c.rules.current_on_other_device = true;
    c.listing_encrypted = true;
    all.push_back(c);
  }
  for (const SystemRules& rules : disk_systems()) {
    SystemCase c{rules};
    // Without links and without a refusal to replace: the one new way.
    c.every_name_taken = !rules.hard_links && rules.no_replace_refused;
    all.push_back(c);
  }
  return all;
}

// The runs' messages are not what these tests check: they are kept aside,
// and shown (with the test's own failures among them) only when the test
// has failed.
class QuietRuns {
 public:
  QuietRuns() = default;
  QuietRuns(const QuietRuns&) = delete;
  QuietRuns& operator=(const QuietRuns&) = delete;
  ~QuietRuns() {
    const std::string shown = capture_.take();
    if (::testing::Test::HasFailure()) std::fputs(shown.c_str(), stdout);
  }

 private:
  testing::StdoutCapture capture_;
};

// Tests that try a run's steps against every step of another take one
// step in STEP_STRIDE where a step costs tens of times what it costs
// natively (under emulation and the sanitizers), each row from another
// offset, so that every step is still met; the native build tries all.
#if defined(ZORVEK_EMULATOR) || defined(__SANITIZE_ADDRESS__)
constexpr int STEP_STRIDE = 3;
#else
constexpr int STEP_STRIDE = 1;
#endif

// One run as the tool makes it, over `fs`: the tool's own run on the
// listing `listing_name` in "L", from the current directory, with the
// simulated system's clock. The run's status (0 or 255).
int simulated_run(SimulatedFileSystem& fs, const char* listing_name = LISTING) {
  const std::string path = std::string("L/") + listing_name;
  return sort_listing_file(fs, fs, path.c_str()) == RUN_OK ? 0 : 255;
}

// A fresh system with the listing (and its other holder) in place.
struct World {
  explicit World(const SystemCase& c) : fs(c.rules, RUNNER) {
    original = fs.add_file("L", LISTING, OLD, c.listing_mode, c.listing_owner);
    fs.file(original).encrypted = c.listing_encrypted;
    if (c.listing_held_open) holder = fs.hold_open("L", LISTING);
  }
  SimulatedFileSystem fs;
  uint64_t original = 0;
  int holder = -1;
};

// The invariants that hold at every moment of a run that nobody else
// disturbs: the listing's name holds the old or the sorted bytes (on a
// cifs client, where the listing leaves its name before the sorted file
// takes it, the name may be missing for that moment); the old bytes are
// under some name that is not about to go; no file the run made is more
// open than 0600 in the current directory, or than the listing in the
// listing's directory.
void expect_invariants(const SimulatedFileSystem& fs, const SystemCase& c, const std::string& when) {
  SCOPED_TRACE(when);
  const uint64_t listing = fs.inode_at("L", LISTING);
  if (listing != 0) {
    const std::string& now = fs.file(listing).bytes;
    EXPECT_TRUE(now == OLD || now == SORTED) << now;
  } else {
    EXPECT_TRUE(c.rules.rename_over_open_deletes) << "the listing's name is missing";
  }
  bool old_kept = false;
  for (const std::string& dir : fs.directories()) {
    for (const auto& [name, inode] : fs.names(dir)) {
      const testing::SimFile& file = fs.file(inode);
      if (file.bytes == OLD && !fs.name_pending(dir, name)) old_kept = true;
      if (!file.made_by_run || (dir == "L" && name == LISTING)) continue;
      if (dir == "C") {
        EXPECT_EQ(file.mode, 0600u) << name;
        EXPECT_EQ(file.owner, RUNNER) << name;
      } else {
        EXPECT_EQ(file.mode & ~(c.listing_mode | 0600u), 0u) << name;
      }
    }
  }
  EXPECT_TRUE(old_kept);
}

// What a finished run must have left: 255 means the listing's name still
// holds the old file itself (once other programs let go: a cifs client
// must not have marked it for deletion); 0 the sorted listing with the old
// one under the backup name.
void expect_outcome(World& world, const SystemCase& c, int status) {
  if (world.holder >= 0) world.fs.release(world.holder);
  world.holder = -1;
  const SimulatedFileSystem& fs = world.fs;
  const uint64_t listing = fs.inode_at("L", LISTING);
  ASSERT_NE(listing, 0u) << "the listing's name is gone";
  if (status == 0) {
    EXPECT_EQ(fs.file(listing).bytes, SORTED);
    const uint64_t backup = fs.inode_at("L", "INDEX.BAK");
    ASSERT_NE(backup, 0u);
    EXPECT_EQ(fs.file(backup).bytes, OLD);
  } else {
    EXPECT_EQ(listing, world.original);
    EXPECT_EQ(fs.file(listing).bytes, OLD);
    EXPECT_EQ(fs.file(listing).mode, c.listing_mode);
    EXPECT_EQ(fs.file(listing).owner, c.listing_owner);
  }
  EXPECT_EQ(fs.open_files(), 0);
}

TEST(SimulatedReplacement, EachSystemReplacesOrRefusesCleanly) {
  const QuietRuns quiet;
  for (const SystemCase& c : systems()) {
    SCOPED_TRACE(c.rules.name);
    World world(c);
    world.fs.before_call = [&](int call, const std::string& name) {
      expect_invariants(world.fs, c, "before call " + std::to_string(call) + " " + name);
    };
    const int status = simulated_run(world.fs);
    EXPECT_EQ(status, c.status);
    expect_outcome(world, c, status);
    const uint64_t backup = world.fs.inode_at("L", "INDEX.BAK");
    if (status != 0) {
      EXPECT_EQ(backup != 0, c.backup_kept);
    }
    if (status == 0 && c.listing_owner == RUNNER && c.rules.hard_links) {
      // A linked backup is the old listing itself.
      EXPECT_EQ(backup, world.original);
    }
  }
}

// Every primitive of a run fails in turn, with an error that says nothing
// was done and with one after which it may have been half done.
TEST(SimulatedReplacement, EveryFailedStepLeavesTheListingWhole) {
  const QuietRuns quiet;
  for (const SystemCase& c : systems()) {
    int calls = 0;
    {
      World probe(c);
      simulated_run(probe.fs);
      calls = probe.fs.calls();
    }
    for (int call = 1; call <= calls; ++call) {
      for (int error_number : {EPERM, EIO}) {
        SCOPED_TRACE(std::string(c.rules.name) + ": call " + std::to_string(call) + " fails with " +
                     std::to_string(error_number));
        World world(c);
        world.fs.fail_call(call, error_number);
        world.fs.before_call = [&](int at, const std::string& name) {
          expect_invariants(world.fs, c, "before call " + std::to_string(at) + " " + name);
        };
        const int status = simulated_run(world.fs);
        expect_invariants(world.fs, c, "after the run");
        expect_outcome(world, c, status);
        // Nothing of the run is left but a kept backup and the sorted bytes
        // in the run's own file.
        for (const std::string& dir : world.fs.directories()) {
          for (const auto& [name, inode] : world.fs.names(dir)) {
            if (name == LISTING || name == TEMP) continue;
            if (name == "INDEX.BAK") continue;
            // A replacement that is complete may leave the old listing's
            // extra name when removing it failed; it is as open as the
            // listing was.
            if (status == 0 && is_private_name(name) && world.fs.file(inode).bytes == OLD) continue;
            // Where the run fails on its own, the fault hits its undo: a
            // private name whose removal failed stays (no more open than
            // the listing, as checked above).
            if (c.status != 0 && is_private_name(name)) continue;
            ADD_FAILURE() << "left behind: " << dir << "/" << name << " after "
                          << world.fs.call_names()[static_cast<size_t>(call) - 1];
          }
        }
      }
    }
  }
}

// Two primitives of a run fail, the second after the first: a fault that
// hits the way back of another (a look that fails after an undo, an undo
// that fails after a failed look) must not turn into a success over the
// old bytes, nor a failure over the sorted ones.
TEST(SimulatedReplacement, EveryPairOfFailedStepsLeavesTheListingWhole) {
  const QuietRuns quiet;
  for (const SystemCase& c : systems()) {
    int calls = 0;
    {
      World probe(c);
      simulated_run(probe.fs);
      calls = probe.fs.calls();
    }
    for (int first = 1; first <= calls; ++first) {
      for (int second = first + 1; second <= calls; ++second) {
        SCOPED_TRACE(std::string(c.rules.name) + ": calls " + std::to_string(first) + " and " +
                     std::to_string(second) + " fail");
        World world(c);
        world.fs.fail_call(first, EIO);
        world.fs.before_call = [&](int at, const std::string&) {
          if (at == second) world.fs.fail_call(second, EIO);
        };
        const int status = simulated_run(world.fs);
        if (c.rules.rename_over_open_deletes && world.fs.inode_at("L", LISTING) == 0) {
          // On a cifs client the listing is moved aside before the sorted
          // file takes its name; when that and the way back both fail, it
          // stays aside, as after a crash there: the run failed, and says
          // where the old bytes are kept.
          EXPECT_EQ(status, 255);
          const uint64_t backup = world.fs.inode_at("L", "INDEX.BAK");
          ASSERT_NE(backup, 0u);
          EXPECT_EQ(world.fs.file(backup).bytes, OLD);
          continue;
        }
        expect_invariants(world.fs, c, "after the run");
        expect_outcome(world, c, status);
        if (HasFailure()) return;
      }
    }
  }
}

// The run stops dead after each primitive (a crash: nothing later has any
// effect); whatever it left, a later run cleans up and succeeds.
TEST(SimulatedReplacement, CrashAfterAnyStepLosesNothing) {
  const QuietRuns quiet;
  for (const SystemCase& c : systems()) {
    if (c.status != 0) continue;
    int calls = 0;
    {
      World probe(c);
      simulated_run(probe.fs);
      calls = probe.fs.calls();
    }
    for (int call = 1; call <= calls; ++call) {
      SCOPED_TRACE(std::string(c.rules.name) + ": crash after call " + std::to_string(call));
      World world(c);
      world.fs.crash_after(call);
      simulated_run(world.fs);
      expect_invariants(world.fs, c, "after the crash");
      world.fs.restart();
      if (c.rules.locks_per_mount && world.fs.inode_at("C", TEMP) != 0) {
        // Where locks are kept per mount, nothing shows that the run which
        // left its file is over: the next run leaves it and the listing
        // alone, until the user removes it.
        EXPECT_EQ(simulated_run(world.fs), 255);
        expect_invariants(world.fs, c, "after the run that found the file");
        EXPECT_EQ(world.fs.file(world.fs.inode_at("L", LISTING)).bytes, OLD);
        Directory current;
        ASSERT_EQ(world.fs.open_directory(".", &current), 0);
        ASSERT_EQ(world.fs.remove_at(current, TEMP), 0);
      }
      if (world.fs.inode_at("L", LISTING) == 0) {
        // Cut off in the moment a cifs client's listing is out of its name:
        // the backup holds it, and the user puts it back.
        const uint64_t backup = world.fs.inode_at("L", "INDEX.BAK");
        ASSERT_NE(backup, 0u) << "neither the listing's nor the backup's name is left";
        EXPECT_EQ(world.fs.file(backup).bytes, OLD);
        Directory listing_dir;
        ASSERT_EQ(world.fs.open_directory("L", &listing_dir), 0);
        ASSERT_EQ(world.fs.rename_at(listing_dir, "INDEX.BAK", LISTING, false), 0);
      }
      // Whatever it left, a new run goes on from there.
      EXPECT_EQ(simulated_run(world.fs), 0);
      EXPECT_EQ(world.fs.file(world.fs.inode_at("L", LISTING)).bytes, SORTED);
      EXPECT_EQ(world.fs.inode_at("C", TEMP) + world.fs.inode_at("L", TEMP), 0u);
    }
  }
}

// Another program changes the listing between any two steps: an editor
// saves a new file over it, or its owner narrows its access. The change is
// never lost: it is under the listing's name at the end, whatever the run
// reported. (Without an atomic exchange a save in the moment between the
// last look and the rename cannot be told; those systems are left out.)
TEST(SimulatedReplacement, ChangesByOthersAreNeverLost) {
  const QuietRuns quiet;
  const std::string saved = "saved by an editor\n";
  for (const SystemCase& c : systems()) {
    if (!c.rules.exchange) continue;
    int calls = 0;
    int opened = 0;  // the call that opens the listing: changes before it are its input
    {
      World probe(c);
      simulated_run(probe.fs);
      calls = probe.fs.calls();
      const auto& names = probe.fs.call_names();
      while (names[static_cast<size_t>(opened)] != "open_held_for_reading") ++opened;
      ++opened;
    }
    for (int call = opened + 1; call <= calls; ++call) {
      for (const bool save : {true, false}) {
        SCOPED_TRACE(std::string(c.rules.name) + (save ? ": save" : ": chmod 600") +
                     " before call " + std::to_string(call));
        World world(c);
        world.fs.before_call = [&](int at, const std::string&) {
          if (at != call) return;
          if (save) {
            world.fs.save_over("L", LISTING, saved, c.listing_mode, c.listing_owner);
          } else {
            testing::SimFile& listing = world.fs.file(world.fs.inode_at("L", LISTING));
            listing.mode = 0600;
            listing.changed += 1000;
          }
        };
        const int status = simulated_run(world.fs);
        const testing::SimFile& listing = world.fs.file(world.fs.inode_at("L", LISTING));
        if (save) {
          EXPECT_EQ(listing.bytes, saved) << "status " << status;
        } else {
          EXPECT_EQ(listing.mode, 0600u) << "status " << status;
        }
      }
    }
  }
}

// An encrypted listing: every file the run makes (its own file, a copy of
// the sorted file, a copy of the old listing) is encrypted from its
// creation on, at every step; where the current directory cannot hold an
// encrypted file, the run's own file lies beside the listing; where no
// file can be encrypted, the run stops before it makes any, and the
// listing stays as it was.
TEST(SimulatedReplacement, AnEncryptedListingIsNeverCopiedPlain) {
  const QuietRuns quiet;
  struct Case {
    const char* name;
    bool encryption;
    bool current_without_encryption;
    bool hard_links;
    int status;
  };
  const Case cases[] = {
      {"NTFS with encryption", true, false, true, 0},
      {"encryption without hard links (copies)", true, false, false, 0},
      {"encryption beside the listing only", true, true, true, 0},
      {"encryption beside the listing only, no hard links", true, true, false, 0},
      {"no encryption", false, false, true, 255},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.name);
    SystemCase c{{e.name}};
    c.rules.exchange = false;
    c.rules.pending_deletion_visible = true;
    c.rules.hard_links = e.hard_links;
    c.rules.encryption = e.encryption;
    c.rules.current_without_encryption = e.current_without_encryption;
    c.rules.current_on_other_device = e.current_without_encryption;
    World world(c);
    world.fs.file(world.original).encrypted = true;
    int files_made = 0;
    world.fs.before_call = [&](int call, const std::string& name) {
      for (const std::string& dir : world.fs.directories()) {
        for (const auto& [entry, inode] : world.fs.names(dir)) {
          const testing::SimFile& file = world.fs.file(inode);
          if (!file.made_by_run) continue;
          ++files_made;
          EXPECT_TRUE(file.encrypted) << dir << "/" << entry << " before call " << call << " "
                                      << name;
          if (e.current_without_encryption) {
            EXPECT_NE(dir, "C") << entry;
          }
        }
      }
    };
    const int status = simulated_run(world.fs);
    EXPECT_EQ(status, e.status);
    expect_outcome(world, c, status);
    if (status != 0) {
      EXPECT_EQ(files_made, 0);
    }
    EXPECT_EQ(world.fs.inode_at("C", TEMP) + world.fs.inode_at("L", TEMP), 0u);
  }
}

// Another run cleans up beside the listing before any one call of a run
// whose directory sync after the rename fails, so that the run must put
// the original back: the other run takes nothing the live run still needs
// (not the old listing under a private name, which cannot carry the run's
// lock), and the run ends as it would alone; 255 leaves the old listing
// itself under its name. Also with every backup name taken, when the old
// listing is kept under a private name instead.
TEST(SimulatedReplacement, AnotherRunsCleanupTakesNothingALiveRunNeeds) {
  const QuietRuns quiet;
  const auto take_backup_names = [](SimulatedFileSystem& fs) {
    fs.add_file("L", "INDEX.BAK", "kept\n", 0600, RUNNER);
    for (int number = 0; number <= 999; ++number) {
      char name[16];
      std::snprintf(name, sizeof name, "INDEX.%03d", number);
      fs.add_file("L", name, "kept\n", 0600, RUNNER);
    }
  };
  for (const SystemCase& c : systems()) {
    if (c.status != 0) continue;
    for (const bool names_taken : {false, true}) {
      // Known: where directories take no lock (Windows), the old listing
      // kept under a private name when every backup name is taken is shown
      // live by nothing, and another run may remove that name.
      if (names_taken && (!c.rules.directory_locks || !c.every_name_taken)) continue;
      SCOPED_TRACE(std::string(c.rules.name) + (names_taken ? ", every backup name taken" : ""));
      // The run alone, its last directory sync failing.
      int syncs = 0;
      {
        World probe(c);
        if (names_taken) take_backup_names(probe.fs);
        ASSERT_EQ(simulated_run(probe.fs), 0);
        for (const std::string& name : probe.fs.call_names()) syncs += name == "sync_directory";
      }
      int calls = 0;
      int alone = 0;
      for (int cleanup_before = names_taken ? 1 % STEP_STRIDE : 0;
           cleanup_before <= calls; cleanup_before += STEP_STRIDE) {
        World world(c);
        if (names_taken) take_backup_names(world.fs);
        int outer_calls = 0;
        int seen_syncs = 0;
        bool inside = false;
        std::string cleaned_before;
        world.fs.before_call = [&](int, const std::string& name) {
          if (inside) return;
          inside = true;
          if (++outer_calls == cleanup_before) {
            cleaned_before = name;
            Directory other_run;
            FileState other_listing;
            if (world.fs.open_directory("L", &other_run) == 0) {
              remove_dead_private_names(world.fs, other_run, other_listing);
            }
          }
          if (name == "sync_directory" && ++seen_syncs == syncs) {
            world.fs.fail_call(world.fs.calls(), EIO);
          }
          inside = false;
        };
        const int status = simulated_run(world.fs);
        if (cleanup_before == 0) {
          calls = outer_calls;
          alone = status;
          continue;
        }
        SCOPED_TRACE("cleanup before call " + std::to_string(cleanup_before) + " " +
                     cleaned_before);
        EXPECT_EQ(status, alone);
        const uint64_t listing = world.fs.inode_at("L", LISTING);
        ASSERT_NE(listing, 0u);
        if (status != 0) {
          EXPECT_EQ(listing, world.original);
          EXPECT_EQ(world.fs.file(listing).bytes, OLD);
        } else {
          EXPECT_EQ(world.fs.file(listing).bytes, SORTED);
        }
      }
    }
  }
}

// Where a removed file keeps its name while it is open (a cifs client),
// the run's name in the current directory is still free for the next run
// once the run is done with it (its sorted file lies beside the listing),
// although the run holds the file open to its end.
TEST(SimulatedReplacement, TheRunsNameIsFreeOnceItIsDoneWithIt) {
  const QuietRuns quiet;
  SystemCase c{{"SMB share (cifs), a removed open file keeps its name"}};
  c.rules.exchange = false;
  c.rules.close_drops_locks = true;
  c.rules.removed_open_keeps_name = true;
  World world(c);
  bool inside = false;
  bool tried = false;
  int second_run = -2;
  world.fs.before_call = [&](int, const std::string& name) {
    // The next call changes the listing's name: the run is done with its
    // own file's name by now.
    if (inside || tried || name != "exchange_at") return;
    inside = true;
    tried = true;
    Directory current;
    UniqueFd file;
    FileState other_listing;
    if (world.fs.open_directory(".", &current) == 0) {
      second_run = acquire_run_file(world.fs, world.fs, current, TEMP, other_listing, &file);
      if (second_run == 0) remove_if_same(world.fs, current, TEMP, file);
    }
    inside = false;
  };
  EXPECT_EQ(simulated_run(world.fs), 0);
  EXPECT_TRUE(tried);
  EXPECT_EQ(second_run, 0);
  expect_outcome(world, c, 0);
}

struct WaitCase {
  const char* name;
  uint64_t owner;      // of the file under the temporary name
  uint32_t mode;       // its permission bits
  bool locked;         // a live run holds it
  bool second_name;    // it has a second name, as while a run moves it
  int status;
  bool waits_for_ever; // the run would wait until that run ends
  bool bounded_wait;   // the run waited a few seconds, then gave up
  bool removed;        // the file's name was taken for a leftover
};

// What is under the temporary name when a run starts: a live run's file is
// told by its lock alone, never by its link count. The wait has no limit
// only behind a file nobody but the runner could have opened and locked
// (the runner's, open to its owner alone, as a run makes it); behind
// another user's file, or a file of the runner's that others may open
// (one of its backups renamed to the name by someone else), it has one.
TEST(SimulatedReplacement, RunsTakeTurnsByTheLockAlone) {
  const QuietRuns quiet;
  const WaitCase cases[] = {
      {"own leftover", RUNNER, 0600, false, false, 0, false, false, true},
      {"own live run", RUNNER, 0600, true, false, 255, true, false, false},
      // A run's own file has one name (it moves beside the listing by a
      // rename); a second one may be a hard link anybody gave one of the
      // runner's files that the runner's own process holds locked.
      {"own private file with a second name, held", RUNNER, 0600, true, true, 255, false, true,
       false},
      {"leftover with two names", RUNNER, 0600, false, true, 0, false, false, true},
      {"own file others may open, held", RUNNER, 0644, true, false, 255, false, true, false},
      {"own file the group may open, held", RUNNER, 0640, true, false, 255, false, true, false},
      {"another user's live run", OTHER_USER, 0600, true, false, 255, false, true, false},
      {"another user's leftover", OTHER_USER, 0644, false, false, 0, false, false, true},
  };
  for (const WaitCase& w : cases) {
    SCOPED_TRACE(w.name);
    SystemCase c{{"Linux"}};
    World world(c);
    const uint64_t there = world.fs.add_file("C", TEMP, "another run's bytes", w.mode, w.owner);
    if (w.second_name) {
      world.fs.file(there).links = 2;
    }
    int holder = w.locked ? world.fs.hold_open("C", TEMP, true) : -1;
    const int status = simulated_run(world.fs);
    EXPECT_EQ(status, w.status);
    EXPECT_EQ(world.fs.waited_for_ever(), w.waits_for_ever);
    EXPECT_EQ(world.fs.paused_ms() >= OTHER_USERS_WAIT_MS, w.bounded_wait);
    EXPECT_EQ(world.fs.file(there).bytes, "another run's bytes");
    EXPECT_EQ(world.fs.file(there).mode, w.mode);
    if (!w.removed) {
      EXPECT_EQ(world.fs.inode_at("C", TEMP), there);
    }
    if (holder >= 0) world.fs.release(holder);
  }
}

// The run's lock holds for as long as its file has the temporary name,
// also where closing any descriptor of a file drops its locks (cifs): the
// run closes no other descriptor of it.
TEST(SimulatedReplacement, TheRunsLockHoldsWhileItsFileIsNamed) {
  const QuietRuns quiet;
  SystemCase c{{"SMB share (cifs)"}};
  c.rules.close_drops_locks = true;
  c.rules.exchange = false;
  World world(c);
  world.fs.before_call = [&](int call, const std::string& name) {
    const uint64_t temp = world.fs.inode_at("C", TEMP);
    if (temp == 0 || world.fs.file(temp).links == 0) return;
    const bool run_holds_it = world.fs.open_files() > 1;
    if (run_holds_it && name != "lock") {
      EXPECT_NE(world.fs.file(temp).locked_by, 0u) << "call " << call << " " << name;
    }
  };
  EXPECT_EQ(simulated_run(world.fs), 0);
}


// Where a descriptor reaches its file by its name (sshfs, 9p), another
// mount may remove the run's name and make a new file of the same size
// there, between any two steps: the run's descriptor then leads to that
// file. The run never names that file beside the listing: the listing ends
// as its old or its sorted bytes, and the other file keeps a name.
TEST(SimulatedReplacement, AFileThatTookTheRunsNameIsNeverInstalled) {
  const QuietRuns quiet;
  const std::string stranger(SORTED.size(), 'x');
  for (const SystemRules& rules : disk_systems()) {
    if (!rules.descriptors_by_name) continue;
    const SystemCase c{rules};
    int calls = 0;
    {
      World probe(c);
      simulated_run(probe.fs);
      calls = probe.fs.calls();
    }
    for (int call = 1; call <= calls; ++call) {
      SCOPED_TRACE(std::string(rules.name) + ": the name taken before call " +
                   std::to_string(call));
      World world(c);
      uint64_t taken = 0;
      world.fs.before_call = [&](int at, const std::string&) {
        if (at != call || world.fs.inode_at("C", TEMP) == 0) return;
        world.fs.save_over("C", TEMP, stranger, 0600, RUNNER);
        taken = world.fs.inode_at("C", TEMP);
      };
      const int status = simulated_run(world.fs);
      const std::string& now = world.fs.file(world.fs.inode_at("L", LISTING)).bytes;
      EXPECT_TRUE(now == OLD || now == SORTED) << now;
      if (status == 0) {
        EXPECT_EQ(now, SORTED);
      } else {
        EXPECT_EQ(world.fs.inode_at("L", LISTING), world.original);
      }
      if (taken != 0 && status != 0) {
        EXPECT_GT(world.fs.file(taken).links, 0) << "the other file lost its name";
      }
    }
  }
}

// An editor saves over the listing just before the exchange, so that the
// exchange brings the editor's file out under a private name, and the
// exchange back fails: the sorted listing has the name, so the run is
// complete, and the editor's file must not stay under a name that a later
// run's cleanup removes. It is kept under a backup name, shown as one.
TEST(SimulatedReplacement, AnotherWritersFileBroughtOutIsKeptUnderABackupName) {
  testing::StdoutCapture output;
  const std::string saved = "saved by an editor\n";
  const SystemCase c{{"Linux"}};
  World world(c);
  int exchanges = 0;
  world.fs.before_call = [&](int call, const std::string& name) {
    if (name != "exchange_at") return;
    if (++exchanges == 1) {
      world.fs.save_over("L", LISTING, saved, LISTING_MODE, RUNNER);
    } else {
      world.fs.fail_call(call, EIO);
    }
  };
  EXPECT_EQ(simulated_run(world.fs), 0);
  EXPECT_EQ(exchanges, 2);
  EXPECT_EQ(output.take(), "Sicherungskopie: L/INDEX.BAK\nSicherungskopie: L/INDEX.000\n");
  EXPECT_EQ(world.fs.file(world.fs.inode_at("L", LISTING)).bytes, SORTED);
  EXPECT_EQ(world.fs.file(world.fs.inode_at("L", "INDEX.000")).bytes, saved);
  world.fs.before_call = nullptr;
  Directory later_run;
  ASSERT_EQ(world.fs.open_directory("L", &later_run), 0);
  remove_dead_private_names(world.fs, later_run, FileState());
  bool kept = false;
  for (const auto& [name, inode] : world.fs.names("L")) {
    if (world.fs.file(inode).bytes != saved) continue;
    kept = true;
    EXPECT_FALSE(is_private_name(name)) << name;
  }
  EXPECT_TRUE(kept) << "the editor's file is gone";
}

// Two runs over one simulated system, taking turns by the call: the first
// makes `first_calls` primitive calls, then the second `second_calls`, then
// the first runs to its end and the second to its. Each run has its own
// thread, and only the one whose turn it is runs, so every interleaving is
// the same each time. A run that would wait for the other's lock lets the
// other go on until it ends. `check` is called before every primitive.
class TakingTurns {
 public:
  TakingTurns(SimulatedFileSystem& fs, const int mounts[2], std::function<void()> check)
      : fs_(fs), check_(std::move(check)) {
    mounts_[0] = mounts[0];
    mounts_[1] = mounts[1];
  }

  // The two runs' statuses, and each run's calls in *calls.
  void run(int first_calls, int second_calls, const std::function<int()> runs[2], int status[2],
           int calls[2]) {
    limit_[0] = first_calls;
    limit_[1] = second_calls;
    fs_.before_call = [this](int, const std::string&) { before_call(); };
    fs_.on_wait = [this] { return wait_for_other(); };
    std::thread threads[2];
    for (int k = 0; k < 2; ++k) {
      threads[k] = std::thread([this, k, &runs, status] {
        index() = k;
        {
          std::unique_lock<std::mutex> hold(mutex_);
          turn_changed_.wait(hold, [&] { return turn_ == k; });
        }
        fs_.set_mount(mounts_[k]);
        status[k] = runs[k]();
        std::unique_lock<std::mutex> hold(mutex_);
        done_[k] = true;
        give_turn(1 - k);
      });
    }
    {
      std::unique_lock<std::mutex> hold(mutex_);
      give_turn(0);
    }
    for (std::thread& thread : threads) thread.join();
    fs_.before_call = nullptr;
    fs_.on_wait = nullptr;
    calls[0] = calls_[0];
    calls[1] = calls_[1];
  }

 private:
  static int& index() {
    thread_local int k = 0;
    return k;
  }
  // With the mutex held.
  void give_turn(int k) {
    turn_ = done_[k] ? 1 - k : k;
    turn_changed_.notify_all();
  }
  void take_turn_back(std::unique_lock<std::mutex>& hold, int k) {
    turn_changed_.wait(hold, [&] { return turn_ == k; });
    fs_.set_mount(mounts_[k]);
  }
  void before_call() {
    const int k = index();
    check_();
    std::unique_lock<std::mutex> hold(mutex_);
    if (calls_[k]++ == limit_[k] && !done_[1 - k]) {
      give_turn(1 - k);
      take_turn_back(hold, k);
    }
  }
  bool wait_for_other() {
    const int k = index();
    std::unique_lock<std::mutex> hold(mutex_);
    if (done_[1 - k] || waiting_[1 - k]) return false;
    waiting_[k] = true;
    limit_[1 - k] = -1;  // the other runs on until it ends or waits
    give_turn(1 - k);
    take_turn_back(hold, k);
    waiting_[k] = false;
    return true;
  }

  SimulatedFileSystem& fs_;
  std::function<void()> check_;
  int mounts_[2];
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  int turn_ = -1;
  int limit_[2] = {0, 0};
  int calls_[2] = {0, 0};
  bool done_[2] = {false, false};
  bool waiting_[2] = {false, false};
};

// Two runs in one current directory, each sorting its own listing in the
// same listing directory, through one mount or (where locks are kept per
// mount) through two mounts of the same directories, interleaved at every
// pair of steps. Neither listing ever holds anything but its own old or its
// own sorted bytes; each listing's old bytes are always under some name; no
// file in the current directory is ever more open than 0600; and a run
// that reports success has its listing sorted with the old one as backup,
// one that fails has left its listing as it was.
TEST(SimulatedReplacement, TwoRunsAtEveryPairOfStepsKeepEachListingTheirOwn) {
  const QuietRuns quiet;
  const char* names[2] = {"A.TXT", "B.TXT"};
  const std::string old_bytes[2] = {"  A\nzeta a\nalpha a\n", "  B\nyankee b\nbravo b\n"};
  const std::string sorted_bytes[2] = {"  A\r\nalpha a\nzeta a\n",
                                       "  B\r\nbravo b\nyankee b\n"};
  const char* backups[2] = {"A.BAK", "B.BAK"};
  std::vector<std::pair<SystemRules, bool>> cases = {{SystemRules{"Linux"}, false}};
  for (const SystemRules& rules : disk_systems()) {
    cases.push_back({rules, false});
    if (rules.locks_per_mount) cases.push_back({rules, true});
  }
  for (const auto& [rules, two_mounts] : cases) {
    const int mounts[2] = {0, two_mounts ? 1 : 0};
    int alone[2] = {0, 0};
    // One failing interleaving per system is shown.
    const auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failures_before = failures();
    for (int first_calls = 0; first_calls <= alone[0] && failures() == failures_before;
         ++first_calls) {
      for (int second_calls = first_calls % STEP_STRIDE;
           second_calls <= alone[1] && failures() == failures_before;
           second_calls += STEP_STRIDE) {
        // The check runs on the runs' threads, which have no trace of their own.
        const std::string label = std::string(rules.name) + (two_mounts ? ", two mounts" : "") +
                                  ": " + std::to_string(first_calls) + " calls, then " +
                                  std::to_string(second_calls) + " of the other run";
        SCOPED_TRACE(label);
        SimulatedFileSystem fs(rules, RUNNER);
        uint64_t originals[2];
        for (int k = 0; k < 2; ++k) {
          originals[k] = fs.add_file("L", names[k], old_bytes[k], LISTING_MODE, RUNNER);
        }
        bool broken = false;
        const auto check = [&] {
          if (broken) return;
          for (int k = 0; k < 2; ++k) {
            const uint64_t listing = fs.inode_at("L", names[k]);
            bool old_kept = false;
            for (const std::string& dir : fs.directories()) {
              for (const auto& [name, inode] : fs.names(dir)) {
                const testing::SimFile& file = fs.file(inode);
                old_kept |= file.bytes == old_bytes[k];
                if (k == 0 && dir == "C" && file.made_by_run && file.mode != 0600) {
                  ADD_FAILURE() << label << ": C/" << name << " is open as " << std::oct
                                << file.mode;
                  broken = true;
                }
              }
            }
            if (listing == 0 || !old_kept ||
                (fs.file(listing).bytes != old_bytes[k] &&
                 fs.file(listing).bytes != sorted_bytes[k])) {
              ADD_FAILURE() << label << ": " << names[k] << " holds "
                            << (listing == 0 ? "nothing" : fs.file(listing).bytes)
                            << (old_kept ? "" : ", its old bytes are gone");
              broken = true;
            }
          }
        };
        TakingTurns turns(fs, mounts, check);
        const std::function<int()> runs[2] = {
            [&] { return simulated_run(fs, names[0]); },
            [&] { return simulated_run(fs, names[1]); }};
        int status[2] = {-1, -1};
        int calls[2] = {0, 0};
        turns.run(first_calls, second_calls, runs, status, calls);
        check();
        if (first_calls == 0 && second_calls == 0) {
          // The first run alone, then the second: the number of calls each
          // makes bounds the interleavings.
          alone[0] = calls[0];
          alone[1] = calls[1];
          EXPECT_EQ(status[0], 0);
          EXPECT_EQ(status[1], 0);
        }
        for (int k = 0; k < 2; ++k) {
          const uint64_t listing = fs.inode_at("L", names[k]);
          ASSERT_NE(listing, 0u) << names[k];
          if (status[k] == 0) {
            EXPECT_EQ(fs.file(listing).bytes, sorted_bytes[k]) << names[k];
            const uint64_t backup = fs.inode_at("L", backups[k]);
            ASSERT_NE(backup, 0u) << backups[k];
            EXPECT_EQ(fs.file(backup).bytes, old_bytes[k]) << backups[k];
          } else {
            EXPECT_EQ(listing, originals[k]) << names[k];
            EXPECT_EQ(fs.file(listing).bytes, old_bytes[k]) << names[k];
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvek
