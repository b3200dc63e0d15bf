// tarnel install-skill: copies the packaged skill folder that teaches coding
// agents to use `tarnel` into their skill folders, at the user level or in a
// project, and refreshes installs it finds in the home folder and (at the user
// level) in the nearest folder above the working directory. Prints text.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

#include "cli/tarnel_cmd/commands.hpp"
#include "common/assets.hpp"
#include "common/paths.hpp"
#include "common/prompt.hpp"

namespace tarnel::cli {
namespace {

namespace fs = std::filesystem;

struct SkillTarget {
  std::string name;          // "codex" or "claude"
  std::string display_name;  // "Codex" or "Claude Code"
  std::string agent_folder;  // ".agents" or ".claude"
};

const SkillTarget kCodex{"codex", "Codex", ".agents"};
const SkillTarget kClaude{"claude", "Claude Code", ".claude"};

// The initial values are the defaults for options left out. The parser admits only the listed
// words for level and target, so the comparisons further down treat any other level as "project".
struct InstallOptions {
  std::string level = "global";
  std::optional<std::string> project_dir;
  std::string target = "both";
};

// A refusal with a message for the user; the command's runner prints it after "Error: " and
// returns 1.
struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For the root /work and kClaude this gives /work/.claude/skills/tarnel.
fs::path install_folder(const fs::path& root, const SkillTarget& target) {
  return root / target.agent_folder / "skills" / "tarnel";
}

// One target's SKILL.md is enough. Passing an error code makes a path that cannot be examined
// count as holding no install instead of throwing.
bool holds_install(const fs::path& root, const std::vector<SkillTarget>& targets) {
  std::error_code error;
  for (const auto& target : targets) {
    if (fs::is_regular_file(install_folder(root, target) / "SKILL.md", error)) return true;
  }
  return false;
}

// HOME wins when set, then the user database, then "/" if the user has no entry there.
fs::path home_folder() {
  if (const char* home = std::getenv("HOME")) return paths::real_path(home);
  const passwd* account = ::getpwuid(::getuid());
  return account != nullptr ? fs::path(account->pw_dir) : fs::path("/");
}

// Takes the folder from --project-dir or asks for it, offering the working directory as default. A
// bad path and an ended input both become InstallError, so the runner handles them like other
// refusals.
fs::path project_base_root(const InstallOptions& options) {
  std::string chosen;
  try {
    if (options.project_dir) {
      chosen = prompt::convert_to_valid_path(*options.project_dir);
    } else {
      const std::string default_path = paths::absolute(".");
      chosen = prompt::ask_field("Target project directory [" + default_path + "]\n> ",
                                 {.convert = prompt::convert_to_valid_path,
                                  .default_value = default_path,
                                  .error_message = "Please enter a valid directory path.",
                                  .path_completion = true});
    }
  } catch (const std::invalid_argument& e) {
    throw InstallError(e.what());
  } catch (const prompt::EndOfInput&) {
    throw InstallError("No target project directory given.");
  }
  const fs::path root = paths::real_path(paths::expand_user(chosen));
  if (!paths::is_dir(root.string())) throw InstallError("Target project directory does not exist: " + root.string());
  return root;
}

// The nearest folder from the working directory upward, below the home folder,
// that already holds an install; only searched when the working directory lies
// inside the home folder.
std::optional<fs::path> enclosing_install(const fs::path& home, const std::vector<SkillTarget>& targets) {
  const fs::path cwd = paths::real_path(fs::current_path());
  const auto relative = cwd.lexically_relative(home);
  // With home /home/u, a working directory of /home/u/src/app gives "src/app" and the search goes
  // on, while /srv gives "../../srv" and ends it. An empty result means the paths cannot be
  // related.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  // has_relative_path turns false at the file system root, whose parent is itself, so the walk
  // ends even if it never meets home.
  for (fs::path folder = cwd; folder != home && folder.has_relative_path(); folder = folder.parent_path()) {
    if (holds_install(folder, targets)) return folder;
  }
  return std::nullopt;
}

// The base comes first and needs no earlier install. Home and the enclosing folder are added only
// if they already hold one of the chosen targets; install then writes all chosen targets to each
// root.
std::vector<fs::path> install_roots(const fs::path& base, const fs::path& home, bool global,
                                    const std::vector<SkillTarget>& targets) {
  std::vector<fs::path> candidates = {base};
  if (home != base && holds_install(home, targets)) candidates.push_back(home);
  if (global) {
    if (auto nearest = enclosing_install(home, targets)) candidates.push_back(*nearest);
  }
  std::vector<fs::path> roots;
  std::set<fs::path> seen;
  for (const auto& candidate : candidates) {
    // Compared by resolved path, so a folder reached under two names is listed once, under the
    // name that came first.
    if (seen.insert(paths::real_path(candidate)).second) roots.push_back(candidate);
  }
  return roots;
}

std::string closing_line(const InstallOptions& options) {
  const std::string where = options.level == "global" ? "globally" : "in the selected project";
  if (options.target == "codex") return "Installed " + where + " for Codex. Restart Codex if needed.";
  if (options.target == "claude") return "Installed " + where + " for Claude Code. Re-open Claude Code if needed.";
  return "Installed " + where + ". Re-open Claude Code, and restart Codex if the skill does not appear.";
}

int install(const InstallOptions& options) {
  std::vector<SkillTarget> targets;
  if (options.target == "codex" || options.target == "both") targets.push_back(kCodex);
  if (options.target == "claude" || options.target == "both") targets.push_back(kClaude);

  const fs::path home = home_folder();
  fs::path base;
  if (options.level == "global") {
    // At the global level the base is the home folder, so a project folder is refused rather than
    // silently ignored.
    if (options.project_dir) throw InstallError("--project-dir can only be used with --level project");
    base = home;
  } else {
    base = project_base_root(options);
  }
  const fs::path source = assets::asset_path("skills/tarnel/SKILL.md").parent_path();
  std::error_code error;
  // Checked before any folder is created, so a missing source leaves the targets untouched.
  if (!fs::is_regular_file(source / "SKILL.md", error)) {
    throw InstallError("Tarnel skill folder not found at " + source.string());
  }

  std::set<fs::path> written;
  for (const auto& root : install_roots(base, home, options.level == "global", targets)) {
    for (const auto& target : targets) {
      const fs::path folder = install_folder(root, target);
      // Two agent folders can lead to the same place, for example when .claude is a link to
      // .agents. The second is then skipped, with neither a copy nor a printed line.
      if (!written.insert(paths::real_path(folder)).second) continue;
      fs::create_directories(folder);
      // Files of the same name are replaced and subfolders are copied too, but files that exist
      // only in the installed folder stay there.
      fs::copy(source, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      std::cout << "\x1b[32mInstalled " << target.display_name << " skill to " << (folder / "SKILL.md").string()
                << "\x1b[0m\n";
    }
  }
  std::cout << "\n" << closing_line(options) << "\n";
  return 0;
}

}  // namespace

CommandRunner add_install_skill_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("install-skill", "Install the tarnel skill globally or into a project");
  describe(*command, 
      "Install the shared tarnel skill for Codex, Claude Code, or both. Defaults to both targets at the global user "
      "level.");
  auto options = std::make_shared<InstallOptions>();
  command->add_option("--level", options->level, "Install to user-level skill directories (default) or into a specific project.")
      ->check(CLI::IsMember({"global", "project"}));
  command->add_option("--project-dir", options->project_dir,
                      "Project root to install into when --level project is used. Defaults to an interactive prompt.");
  command->add_option("--target", options->target, "Install for Codex, Claude Code, or both (default: both).")
      ->check(CLI::IsMember({"codex", "claude", "both"}));
  return [options] {
    try {
      return install(*options);
    } catch (const InstallError& e) {
      std::cerr << "Error: " << e.what() << "\n";
    } catch (const fs::filesystem_error& e) {
      // A file system error can come after some targets were written; those copies remain, and the
      // exit status is still 1.
      std::cerr << "Error: " << e.what() << "\n";
    }
    return 1;
  };
}

}  // namespace tarnel::cli
