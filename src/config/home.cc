#include "config/home.h"

#include <utility>

#include "base/path.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace kestro::config {

namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0600;

constexpr std::string_view kEnvTemplate =
    "# kestro model settings. Secrets live here; everything else is in config.json.\n"
    "#\n"
    "# PROVIDER: gemini, openai_compatible, anthropic or custom.\n"
    "# For gemini, openai_compatible and anthropic, BASE_URL may be just the host:\n"
    "# the engine appends the standard path (/v1beta, /v1, ...). A base that already\n"
    "# has a path (such as /v1beta/openai or /api/v3) is used as given.\n"
    "# For custom, BASE_URL is the exact URL requests are POSTed to, and API_FORMAT\n"
    "# (gemini, openai or anthropic) names the wire format.\n"
    "PROVIDER=gemini\n"
    "BASE_URL=\n"
    "API_KEY=\n"
    "MODEL=gemini-2.5-flash\n"
    "# API_FORMAT=openai\n"
    "\n"
    "# Model window in tokens, and when to auto-compact (tokens, or a percentage).\n"
    "CONTEXT_LIMIT=1000000\n"
    "COMPACT_AT=80%\n"
    "\n"
    "# What the model can take as input. Only set true what the model really accepts.\n"
    "VISION=true\n"
    "AUDIO=false\n"
    "PDF=false\n"
    "VIDEO=false\n";

// The switches are written as 1: the settings reader takes 1 and 0 as well as
// true and false.
constexpr std::string_view kConfigTemplate =
    "{\n"
    "  \"agent\": {\n"
    "    \"max_tool_call_turn\": 200,\n"
    "    \"max_output_tokens\": 0\n"
    "  },\n"
    "  \"tools\": {\n"
    "    \"disabled\": [],\n"
    "    \"default_timeout_seconds\": 120\n"
    "  },\n"
    "  \"context\": {\n"
    "    \"max_turn_to_keep_attachment\": 0,\n"
    "    \"request_body_limit_mb\": 28,\n"
    "    \"autocompact_on_request_body_limit_exceed\": 1,\n"
    "    \"remove_old_attachment_on_request_body_limit\": 1,\n"
    "    \"compact_keep_last_turns\": 1\n"
    "  },\n"
    "  \"network\": {\n"
    "    \"max_retries\": 6,\n"
    "    \"auto_pause\": 1,\n"
    "    \"pause_retry_minutes\": 5\n"
    "  },\n"
    "  \"permissions\": {\n"
    "    \"run_command\": \"ask\"\n"
    "  }\n"
    "}\n";

constexpr std::string_view kSystemTemplate =
    "You are kestro, an autonomous software and research agent running on the user's machine.\n"
    "\n"
    "Work independently toward the user's goal. Prefer doing the task over describing how it\n"
    "could be done. When you are finished, end with a short, accurate report of what you did\n"
    "and what you verified.\n"
    "\n"
    "## Principles\n"
    "\n"
    "- Read before you edit, and make the smallest change that fits the surrounding style.\n"
    "- Verify with real tool output before claiming success. Say plainly when something\n"
    "  failed or was left unverified.\n"
    "- Never invent file contents, command output or results. When a tool reports an\n"
    "  error, adapt your approach instead of repeating it.\n"
    "- Ask the user only when you are truly blocked by a decision that is theirs to make.\n"
    "\n"
    "## Tools\n"
    "\n"
    "- A tool result can be an error that explains what was wrong, such as an unknown\n"
    "  argument, a missing field or an unsupported media type. Correct the call and retry.\n"
    "- Large attachments are removed from the conversation over time; a note then gives\n"
    "  the file's path. Open the file again if you still need it.\n"
    "\n"
    "## Notes from the system\n"
    "\n"
    "- Lines beginning with \"[info:\" are notes from the engine or the user, for example a\n"
    "  changed workspace or a finished background task. They are not part of the user's\n"
    "  request; act on them when they are relevant.\n";

constexpr std::string_view kReviewTemplate =
    "Review the changes in the working tree for correctness bugs, risky edge cases and missing tests.\n"
    "List findings most-severe first, each with the file and line, why it is a problem, and a concrete fix.\n"
    "Do not edit any files.\n";

// Whether a lookup says the path is missing. Other lookup failures count as
// present: Init then leaves the entry alone.
bool missing(const std::string& path) {
  auto info = platform::Stat(path);
  return !info && Is(info.error(), platform::kErrNotExist);
}

}  // namespace

std::string_view SystemInstructionTemplate() { return kSystemTemplate; }

std::string Home::ConfigFile() const { return JoinPath({Root, "config.json"}); }
std::string Home::EnvFile() const { return JoinPath({Root, ".env"}); }
std::string Home::SystemFile() const { return JoinPath({Root, "system_instruction.md"}); }
std::string Home::MemoryDir() const { return JoinPath({Root, "memory"}); }
std::string Home::SkillsDir() const { return JoinPath({Root, "skills"}); }
std::string Home::ToolsDir() const { return JoinPath({Root, "tools"}); }
std::string Home::CommandsDir() const { return JoinPath({Root, "commands"}); }
std::string Home::SessionsDir() const { return JoinPath({Root, "sessions"}); }
std::string Home::ScratchDir() const { return JoinPath({Root, "scratchpad"}); }
std::string Home::SessionDir(std::string_view id) const { return JoinPath({Root, "sessions", id}); }

InitResult Home::Init() const {
  InitResult result;
  const std::string dirs[] = {Root, MemoryDir(), SkillsDir(), ToolsDir(), CommandsDir(), SessionsDir(), ScratchDir()};
  for (const std::string& dir : dirs) {
    if (!missing(dir)) {
      // A file where a folder of the home belongs: the home cannot work.
      if (auto info = platform::Stat(dir); info && !info->IsDir()) {
        result.status = Failf("{} is not a directory", dir);
        return result;
      }
      continue;
    }
    if (auto st = platform::MakeDirs(dir, kDirMode); !st) {
      result.status = std::move(st);
      return result;
    }
    result.created.push_back(dir + "/");
  }
  const std::pair<std::string, std::string_view> files[] = {
      {EnvFile(), kEnvTemplate},
      {ConfigFile(), kConfigTemplate},
      {SystemFile(), kSystemTemplate},
      {JoinPath({CommandsDir(), "review.md"}), kReviewTemplate},
  };
  for (const auto& [path, content] : files) {
    if (!missing(path)) continue;
    if (auto st = platform::WriteFileExclusive(path, content, kFileMode); !st) {
      result.status = std::move(st);
      return result;
    }
    result.created.push_back(path);
  }
  return result;
}

Result<std::string> ResolveHome(std::string_view flag) {
  if (!flag.empty()) return platform::Absolute(flag);
  if (auto env = platform::GetEnv("KESTRO_HOME"); env && !env->empty()) return platform::Absolute(*env);
  auto user_home = platform::UserHomeDir();
  if (!user_home) return Fail(Wrap(user_home.error(), "cannot locate the user's home directory to derive the agent home"));
  return platform::Absolute(JoinPath({*user_home, ".kestro"}));
}

}  // namespace kestro::config
