/*
 * Asks for a line of input, turns it into a value and asks again while conversion fails. The retry
 * loop takes its reader as a parameter: ask_field passes the line editor on a terminal and plain
 * stdin reading elsewhere. For path fields, Tab makes the editor call back into complete_path,
 * whose offers are kept in a file-level list between callbacks. The editor's settings are global
 * too, so they are set before a terminal field is read.
 */
#include "common/prompt.hpp"

#include "common/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <editline/readline.h>
#include <unistd.h>

namespace tarnel::prompt {
namespace {

// Completion words end at blanks, tabs, line breaks and ";" only, so that
// paths with "-", "=" or ":" complete whole.
char kPathWordBreaks[] = " \t\n;";

// Shared by successive next_offer calls, because the editor hands the generator nothing but the
// text and a counter.
std::vector<std::string> pending_offers;

// The editor calls this with state 0 first and then with rising values until it gets null. The
// list is built once, at state 0. Each offer is duplicated with strdup because the editor frees
// the strings it receives.
char* next_offer(const char* text, int state) {
  if (state == 0) {
    pending_offers = complete_path(text);
  }
  const auto index = static_cast<std::size_t>(state);
  return index < pending_offers.size() ? ::strdup(pending_offers[index].c_str()) : nullptr;
}

char** complete_paths(const char* text, int, int) {
  // Stops the editor from falling back to its built-in file name completion when there are no
  // matches.
  rl_attempted_completion_over = 1;
  return rl_completion_matches(text, next_offer);
}

char** complete_nothing(const char*, int, int) {
  rl_attempted_completion_over = 1;
  return nullptr;
}

void configure_line_editing(bool path_completion) {
  // No blank is added after a completed word, so after "src/" the user can go on typing the next
  // path component.
  rl_completion_append_character = '\0';
  if (path_completion) {
    rl_completer_word_break_characters = kPathWordBreaks;
    rl_bind_key('\t', rl_complete);
    rl_attempted_completion_function = complete_paths;
  } else {
    // Replaces the path completer that an earlier field may have installed, since the setting
    // outlives a single question.
    rl_attempted_completion_function = complete_nothing;
  }
}

std::optional<std::string> read_edited_line(const std::string& prompt) {
  // The line editor redraws only the prompt's last line; earlier lines are
  // printed once.
  const std::size_t last_break = prompt.rfind('\n');
  // For "Intro\nPath: " the text "Intro\n" is written and flushed here, and "Path: " alone goes to
  // the editor.
  std::string last_line = prompt;
  if (last_break != std::string::npos) {
    std::fwrite(prompt.data(), 1, last_break + 1, stdout);
    std::fflush(stdout);
    last_line = prompt.substr(last_break + 1);
  }
  char* line = ::readline(last_line.c_str());
  if (line == nullptr) {
    return std::nullopt;
  }
  std::string text(line);
  // The editor allocates the line with malloc and leaves it to the caller, so it is freed once
  // copied.
  std::free(line);
  if (!text.empty()) {
    ::add_history(text.c_str());
  }
  return text;
}

std::optional<std::string> read_plain_line(const std::string& prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  char* buffer = nullptr;
  std::size_t capacity = 0;
  const ssize_t length = ::getline(&buffer, &capacity, stdin);
  if (length < 0) {
    // getline may have allocated the buffer even when it fails, so this path frees it as well.
    std::free(buffer);
    return std::nullopt;
  }
  std::string text(buffer, static_cast<std::size_t>(length));
  std::free(buffer);
  // A last line that ends without a line break is still returned in full.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string ask_field_with(const std::string& prompt, const AskFieldOptions& options, const LineReader& read_line,
                           std::ostream& out) {
  while (true) {
    std::optional<std::string> line = read_line(prompt);
    if (!line) {
      throw EndOfInput("End of input while waiting for an answer.");
    }
    // The default is tested before the converter runs. Without a default, an empty line goes to
    // the converter like any other text.
    if (options.default_value && line->empty()) {
      return *options.default_value;
    }
    if (!options.convert) {
      return *line;
    }
    try {
      return options.convert(*line);
    } catch (const std::invalid_argument&) {
      // Without an error message the question is simply repeated.
      if (options.error_message) {
        out << *options.error_message << std::endl;
      }
    }
  }
}

std::string ask_field(const std::string& prompt, const AskFieldOptions& options) {
  // Both ends must be terminals. With output sent to a file or input from a pipe, the plain reader
  // is used.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  if (terminal) {
    configure_line_editing(options.path_completion);
    return ask_field_with(prompt, options, read_edited_line, std::cout);
  }
  return ask_field_with(prompt, options, read_plain_line, std::cout);
}

// Works on two forms of the text: the expanded one finds entries on disk, and the typed one builds
// the offers, so "~/do" can give "~/docs/" rather than the full home path.
std::vector<std::string> complete_path(const std::string& text) {
  const std::string expanded = paths::expand_user(text);
  std::string search_folder;
  std::string typed_folder;
  std::string name_prefix;
  // Text that names a folder lists its contents with an empty prefix, so "src" offers
  // "src/main.cpp" without a slash having been typed.
  if (!expanded.empty() && paths::is_dir(expanded)) {
    search_folder = expanded;
    typed_folder = text.ends_with('/') ? text : text + "/";
  } else {
    const std::size_t slash = expanded.rfind('/');
    const std::size_t typed_slash = text.rfind('/');
    // For "src/ma" the folder is "src/" and the prefix "ma". Text without a slash, such as "ma",
    // searches the current folder and is offered without a leading "./".
    search_folder = slash == std::string::npos ? "." : expanded.substr(0, slash + 1);
    name_prefix = slash == std::string::npos ? expanded : expanded.substr(slash + 1);
    typed_folder = typed_slash == std::string::npos ? "" : text.substr(0, typed_slash + 1);
    const std::string typed_name = typed_slash == std::string::npos ? text : text.substr(typed_slash + 1);
    if (typed_name != name_prefix) {
      return {};  // "~" named a home that is not a folder
    }
  }
  std::vector<std::string> offers;
  std::error_code error;
  std::filesystem::directory_iterator entry(search_folder, error);
  // The error_code forms keep an unreadable folder from throwing into the editor's callback. A
  // failure partway ends the loop, and the check below then drops the offers gathered so far.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(name_prefix)) {
      continue;
    }
    std::string offer = typed_folder + name;
    if (paths::is_dir((std::filesystem::path(search_folder) / name).string())) {
      offer += '/';
    }
    offers.push_back(std::move(offer));
  }
  if (error) {
    return {};
  }
  // Directory iteration has no defined order.
  std::sort(offers.begin(), offers.end());
  return offers;
}

std::string convert_to_valid_path(const std::string& text) {
  // The expansion comes first because "~/x" does not begin with "/" and would otherwise count as
  // relative to the current folder.
  const std::string path = paths::absolute(paths::expand_user(text));
  if (!paths::is_dir(path)) {
    throw std::invalid_argument("Invalid path.");
  }
  return path;
}

}  // namespace tarnel::prompt
