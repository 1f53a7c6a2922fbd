// command_line.cpp: the host's option helpers over CLI11 and the one-line errors.
#include "tools/command_line.h"

#include <charconv>
#include <cstdio>
#include <utility>

namespace qm {

// Passes kBadUsage as the exit code, so a parse that ends with this problem reports status 2, the
// same as CLI11's own usage errors.
UsageProblem::UsageProblem(const std::string& message)
    : CLI::ParseError("UsageProblem", message, kBadUsage) {}

CLI::App* AddCommand(CLI::App& host, const std::string& name, const char* usage) {
  CLI::App* command = host.add_subcommand(name);
  // Unknown arguments stay in remaining() rather than failing the parse, so RefuseExtras or the
  // command's callback can name them.
  command->allow_extras();
  command->set_help_flag("-h,--help");
  command->formatter_fn([usage](const CLI::App*, const std::string&, CLI::AppFormatMode) {
    return std::string("usage: ") + usage;
  });
  return command;
}

CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, int* value, int low,
                             int high, const std::string& needs) {
  // The words after the option's name in the error: CLI11 puts "NAME: " before them.
  CLI::Validator inRange(
      [low, high, needs](const std::string& text) {
        int number = 0;
        // The whole text must be consumed: "12x" stops at 'x' and "" fails outright. With low 0
        // and high 100, "101" parses but is out of range, giving: needs a number from 0 to 100,
        // not "101".
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size() && number >= low &&
            number <= high) {
          return std::string();
        }
        return "needs " + needs + ", not \"" + text + "\"";
      },
      "", "in range");
  // The `needs` words become the option's description, which ParseErrorText reuses when no value
  // follows the option.
  return command.add_option(name, *value, needs)
      ->check(inRange)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* AddTextOption(CLI::App& command, const std::string& name, std::string* value,
                           const std::string& needs) {
  CLI::Validator notEmpty(
      [needs](const std::string& text) {
        return text.empty() ? "needs " + needs + ", not an empty one" : std::string();
      },
      "", "not empty");
  return command.add_option(name, *value, needs)
      ->check(notEmpty)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void RefuseExtras(const CLI::App& command, const std::string& strayArgument) {
  const std::vector<std::string> extras = command.remaining();
  for (const std::string& extra : extras) {
    // All extras are scanned for an option-like one before a stray argument is reported. A lone
    // "-" has size 1, so it counts as a stray argument.
    if (extra.size() > 1 && extra[0] == '-') throw UsageProblem("unknown option " + extra);
  }
  if (!extras.empty()) throw UsageProblem(strayArgument + ": " + extras.front());
}

std::string ParseErrorText(const CLI::App& command, const CLI::ParseError& error) {
  const std::string what = error.what();
  // CLI11 begins the message of a refused or missing value with the option's name.
  const size_t colon = what.find(": ");
  // Only a prefix naming one of this command's options is rewritten; any other message is returned
  // as CLI11 wrote it.
  if (colon == std::string::npos) return what;
  const std::string name = what.substr(0, colon);
  const CLI::Option* option = command.get_option_no_throw(name);
  if (option == nullptr) return what;
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    return name + " " + what.substr(colon + 2);  // the validator's own words: "needs ..."
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    return name + " needs " + option->get_description();  // no value after it
  }
  return what;
}

int BadUsage(const std::string& command, const std::string& problem, const char* usage) noexcept {
  // Nothing is printed after the usage, so the usage text must end with its own newline, as
  // CtlUsage's does.
  std::fprintf(stderr, "quillmesh %s: %s\nusage: %s", command.c_str(), problem.c_str(), usage);
  return kBadUsage;
}

}  // namespace qm
