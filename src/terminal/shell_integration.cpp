/*
 * Prepares a shell so that its output carries prompt and command marks. Three fixed scripts (bash,
 * zsh and PowerShell) are kept as constants, and install_shell_integration picks one by the
 * shell's file name and changes the command line or environment so the shell loads it. For bash
 * and zsh the script is written into a private folder under `dir`, which is checked for type,
 * owner and mode, and the file is rewritten only when its bytes differ. pwsh instead gets the
 * script text in an environment variable, plus a loader command. The env helpers treat `env` as a
 * list of "NAME=value" strings, and any name they set ends up with exactly one entry.
 */
#include "terminal/shell_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// Started as `bash --rcfile <this file> -i`, bash does not read ~/.bashrc itself (it still reads the
// system-wide bashrc before this file).
constexpr std::string_view kBashScript = R"MIVORA(# Mivora terminal integration for bash.
#
# Mivora starts bash as `bash --rcfile <this file> -i`, so bash does not read ~/.bashrc itself: it
# is read here first, as an interactive bash would, and the marks are then added around whatever it
# set up. Each mark is ESC "]133;" text BEL:
#   A;mivora=1;command-lifecycle=enabled   a prompt begins
#   B                                      the prompt ends, typing begins (the end of PS1)
#   C                                      a command starts (PS0, shown for non-blank lines only)
#   D;<exit code>                          the command ended (at the next prompt)
if [ -f ~/.bashrc ]; then
    . ~/.bashrc
fi

if [[ -z "${__mivora_integration-}" ]] &&
    (( BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4) )); then
    __mivora_integration=1
    __mivora_input_mark='\[\e]133;B\a\]'
    __mivora_command_mark='\e]133;C\a'
    # The prompt's command number grows by one for every command line that ran, and not for blank
    # lines, comments or lines that did not parse: exactly the lines PS0 is shown for.
    __mivora_number_escape='\#'
    __mivora_command_number=
    __mivora_status=0

    # First in PROMPT_COMMAND: takes the last command's status before anything else changes it, and
    # hands it on unchanged to the user's own prompt commands.
    __mivora_prompt_begin() {
        __mivora_status=$?
        local number="${__mivora_number_escape@P}"
        if [[ -n "$__mivora_command_number" && "$number" != "$__mivora_command_number" ]]; then
            builtin printf '\033]133;D;%s\007' "$__mivora_status"
        fi
        __mivora_command_number="$number"
        return "$__mivora_status"
    }

    # Last in PROMPT_COMMAND: the prompt begins here. PS1 and PS0 are checked every time because the
    # user's prompt commands may build them afresh.
    __mivora_prompt_end() {
        builtin printf '\033]133;A;mivora=1;command-lifecycle=enabled\007'
        PS1="${PS1-}"
        PS1="${PS1//"$__mivora_input_mark"/}$__mivora_input_mark"
        PS0="${PS0-}"
        PS0="${PS0//"$__mivora_command_mark"/}$__mivora_command_mark"
        return "$__mivora_status"
    }

    # bash 5.1 runs every element of an array PROMPT_COMMAND on its own; before that it is one text.
    if (( BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1) )); then
        PROMPT_COMMAND=(__mivora_prompt_begin "${PROMPT_COMMAND[@]}" __mivora_prompt_end)
    else
        PROMPT_COMMAND=$'__mivora_prompt_begin\n'"${PROMPT_COMMAND-}"$'\n__mivora_prompt_end'
    fi
fi
)MIVORA";

// zsh reads $ZDOTDIR/.zshenv before anything of the user's: this file gives the user's ZDOTDIR back
// at once, so that zsh then reads the user's .zshrc (and whatever else) exactly as it would.
// Dot-sourced by pwsh from the environment after its own start-up: the marks are written straight
// to the console, the user's prompt function keeps producing the prompt text, and command starts
// are tracked only when Enter is PSReadLine's standard accept-line.
constexpr std::string_view kPowerShellScript = R"MIVORA(# Mivora terminal integration for PowerShell.
if (-not $global:__mivoraCompletionIntegrationLoaded) {
    $global:__mivoraCompletionIntegrationLoaded = $true
    $global:__mivoraCompletionEsc = [char]27
    $global:__mivoraCompletionBel = [char]7
    $global:__mivoraCompletionRunning = $false
    $global:__mivoraCompletionCanTrackCommands = $false
    $global:__mivoraLastExitCodeBeforeCommand = $null
    $global:__mivoraOriginalPrompt = $null
    $existingPrompt = Get-Command -Name prompt -CommandType Function -ErrorAction SilentlyContinue
    if ($existingPrompt) { $global:__mivoraOriginalPrompt = $existingPrompt.ScriptBlock }

    function global:Write-MivoraCompletionMarker([string]$Marker) {
        [Console]::Write("$($global:__mivoraCompletionEsc)]133;$Marker$($global:__mivoraCompletionBel)")
    }

    function global:prompt {
        $lastSucceeded = $?
        $lastExitCode = $global:LASTEXITCODE
        if ($global:__mivoraCompletionRunning) {
            $global:__mivoraCompletionRunning = $false
            $code = ''
            if ($lastSucceeded) {
                $code = '0'
            } elseif ($lastExitCode -is [int] -and $lastExitCode -ne $global:__mivoraLastExitCodeBeforeCommand) {
                $code = [string]$lastExitCode
            }
            Write-MivoraCompletionMarker "D;$code"
        }
        $lifecycle = if ($global:__mivoraCompletionCanTrackCommands) { 'enabled' } else { 'disabled' }
        Write-MivoraCompletionMarker "A;mivora=1;command-lifecycle=$lifecycle"
        if ($global:__mivoraOriginalPrompt) {
            $text = & $global:__mivoraOriginalPrompt
        } else {
            $text = "PS $($executionContext.SessionState.Path.CurrentLocation)> "
        }
        $global:LASTEXITCODE = $lastExitCode
        Write-MivoraCompletionMarker 'B'
        return $text
    }

    try {
        if (Get-Command -Name Set-PSReadLineKeyHandler -ErrorAction SilentlyContinue) {
            $enter = Get-PSReadLineKeyHandler -Chord Enter -ErrorAction SilentlyContinue | Select-Object -First 1
            if (-not $enter -or $enter.Function -eq 'AcceptLine') {
                Set-PSReadLineKeyHandler -Chord Enter -BriefDescription 'MivoraAcceptLine' -ScriptBlock {
                    $line = $null
                    $cursor = $null
                    [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$cursor)
                    if (-not [string]::IsNullOrWhiteSpace($line)) {
                        $global:__mivoraLastExitCodeBeforeCommand = $global:LASTEXITCODE
                        Write-MivoraCompletionMarker 'C'
                        $global:__mivoraCompletionRunning = $true
                    }
                    [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()
                }
                $global:__mivoraCompletionCanTrackCommands = $true
            }
        }
    } catch {
        $global:__mivoraCompletionCanTrackCommands = $false
    }
}
)MIVORA";

// Written as ".zshenv" inside dir/zsh, which install_shell_integration makes the shell's ZDOTDIR.
// Whether MIVORA_ZSH_ZDOTDIR was set or removed there decides whether the user's ZDOTDIR is
// restored or unset. When it is unset, "${ZDOTDIR:-$HOME}" falls back to the home folder.
constexpr std::string_view kZshScript = R"MIVORA(# Mivora terminal integration for zsh.
#
# Mivora starts zsh with ZDOTDIR set to the folder of this file, so that zsh reads it first. It puts
# the user's own ZDOTDIR back (zsh then goes on with the user's .zshrc as usual), reads the user's
# .zshenv, and marks prompts and commands with ESC "]133;" text BEL:
#   A;mivora=1;command-lifecycle=enabled   a prompt begins
#   B                                      the prompt ends, typing begins (the end of PS1)
#   C                                      a command starts (preexec, which blank lines never reach)
#   D;<exit code>                          the command ended (at the next prompt)
if [[ -n ${MIVORA_ZSH_ZDOTDIR+set} ]]; then
    ZDOTDIR=$MIVORA_ZSH_ZDOTDIR
    unset MIVORA_ZSH_ZDOTDIR
else
    unset ZDOTDIR
fi
if [[ -f "${ZDOTDIR:-$HOME}/.zshenv" ]]; then
    source "${ZDOTDIR:-$HOME}/.zshenv"
fi

if [[ -o interactive && -z ${__mivora_integration-} ]]; then
    typeset -g __mivora_integration=1 __mivora_running= __mivora_ordered=
    typeset -g __mivora_input_mark=$'%{\e]133;B\a%}'

    # First precmd hook: takes the last command's status before anything else changes it.
    __mivora_precmd() {
        local code=$?
        if [[ -n $__mivora_running ]]; then
            __mivora_running=
            builtin printf '\033]133;D;%s\007' $code
        fi
        if [[ -z $__mivora_ordered ]]; then
            # By the first prompt the user's start-up files have added their hooks: ours go around them.
            __mivora_ordered=1
            precmd_functions=(__mivora_precmd ${precmd_functions:#(__mivora_precmd|__mivora_precmd_end)} __mivora_precmd_end)
            preexec_functions=(${preexec_functions:#__mivora_preexec} __mivora_preexec)
        fi
        return $code
    }

    # Last precmd hook: the prompt begins here. PS1 is checked every time because the user's hooks
    # may build it afresh.
    __mivora_precmd_end() {
        builtin printf '\033]133;A;mivora=1;command-lifecycle=enabled\007'
        PS1=${PS1//$__mivora_input_mark/}$__mivora_input_mark
    }

    __mivora_preexec() {
        __mivora_running=1
        builtin printf '\033]133;C\007'
    }

    precmd_functions=(__mivora_precmd ${precmd_functions[@]} __mivora_precmd_end)
    preexec_functions=(${preexec_functions[@]} __mivora_preexec)
fi
)MIVORA";

// Turns an errno value into the portable message text of std::generic_category; used when lstat
// fails.
std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Removes every matching "name=..." entry, not just the first, so duplicates in the inherited
// environment go too. The size test comes first so that entry[name.size()] is in range. For name
// "ZDOTDIR", "ZDOTDIR=/x" is removed, while "ZDOTDIRX=/x" and a bare "ZDOTDIR" are kept.
void erase_env(std::vector<std::string>& env, std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) {
        return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    });
}

// Erasing first leaves exactly one entry for the name, appended at the end whatever order the
// environment had.
void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    erase_env(env, name);
    env.push_back(fmt::format("{}={}", name, value));
}

// Returns the first matching entry's value. "ZDOTDIR=" gives an empty string, not nullopt, so the
// zsh branch treats an empty value as a user setting and passes it on.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env)
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// `path` without "." or ".." parts or a trailing separator.
fs::path normal_folder(const fs::path& path) {
    // lexically_normal works on the text only and resolves no symlinks. For example, "/a/b/./zsh/"
    // becomes "/a/b/zsh/", whose filename is still empty.
    fs::path normal = path.lexically_normal();
    // Dropping the empty last part makes "/a/b/zsh/" compare equal to "/a/b/zsh". The
    // relative-path test leaves a bare root "/" unchanged.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// A shell runs these files as the user: the folder must be a real folder of ours that nobody else
// may write into.
Unit ensure_private_folder(const fs::path& dir) {
    // A failure from create_private_dir is returned unchanged, before any check is made.
    if (auto made = create_private_dir(dir, 0700); !made) return made;
    struct stat st{};
    // lstat rather than stat, so a symlink at `dir` is seen as a link and fails the S_ISDIR test
    // instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) return fail(errno_message(errno));
    // The folder must be a directory owned by the effective user, with no group or other
    // permission bits. For example, mode 0755 gives 0755 & 0077 = 0055 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return fail(fmt::format("{} is not a private folder", dir.string()));
    return {};
}

// Rewrites `path` unless it already is our private file with exactly `contents`.
Unit write_if_changed(const fs::path& path, std::string_view contents) {
    struct stat st{};
    // The file is read only if it is a regular file (lstat, so not a symlink), owned by us, with
    // permission bits exactly 0600 and the expected byte count. For example, mode 0644 fails this
    // test and goes straight to a rewrite.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == 0600 && static_cast<std::size_t>(st.st_size) == contents.size()) {
        // If the open fails, `current` stays empty, differs from the non-empty script, and the
        // file is rewritten.
        std::ifstream in(path, std::ios::binary);
        const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (current == contents) return {};
    }
    // Any mismatch ends here with a full write at mode 0600; this includes a missing file, a
    // different owner or mode, or different bytes.
    return write_file_atomic(path, contents, 0600);
}

}  // namespace

// Both conditions must hold. A "powershell" shell type with no agent id, or with any other agent
// id, gets no integration.
bool wants_shell_integration(std::string_view shell_type, const std::optional<std::string>& agent_id) {
    return shell_type == "powershell" && agent_id && *agent_id == "powershell";
}

// Only builds the path. The folder is created and checked later, by ensure_private_folder during
// install.
fs::path shell_integration_dir(const fs::path& data_dir) { return data_dir / "shell-integration"; }

// These return views of static constants, so they stay valid for the whole run.
std::string_view bash_integration_script() { return kBashScript; }
std::string_view zsh_integration_script() { return kZshScript; }
std::string_view powershell_integration_script() { return kPowerShellScript; }

// The shell is matched by exact file name. "/bin/bash" or "bash5" fall through to the end and
// return success with nothing changed.
Unit install_shell_integration(std::string_view shell_name, std::vector<std::string>& args,
                               std::vector<std::string>& env, const fs::path& dir) {
    if (shell_name == "bash") {
        // The folder is checked before the file is written, so the rcfile is never placed in a
        // folder that others may write to.
        if (auto ready = ensure_private_folder(dir); !ready) return ready;
        const fs::path rcfile = dir / "mivora.bash";
        if (auto written = write_if_changed(rcfile, kBashScript); !written) return written;
        // Prepended so that "--rcfile" and its path come before the caller's own arguments, since
        // bash takes its options ahead of any other words.
        args.insert(args.begin(), {"--rcfile", rcfile.string()});
        return {};
    }
    if (shell_name == "pwsh") {
        // Nothing is written to disk: the script travels in the environment and is loaded once
        // pwsh's own start-up (the user's profile included) has run.
        set_env(env, std::string(kPowerShellIntegrationVariable), std::string(kPowerShellScript));
        // The arguments are replaced, not prepended, so any arguments the caller had for pwsh are
        // dropped. "-NoExit" keeps the shell interactive after the loader command runs.
        args = {"-NoLogo", "-NoExit", "-Command", std::string(kPowerShellIntegrationLoader)};
        return {};
    }
    if (shell_name == "zsh") {
        // Both the parent folder and its "zsh" subfolder must be private. The parent is checked
        // first, so the subfolder is created only inside a folder already known to be ours.
        const fs::path zdotdir = dir / "zsh";
        if (auto ready = ensure_private_folder(dir); !ready) return ready;
        if (auto ready = ensure_private_folder(zdotdir); !ready) return ready;
        if (auto written = write_if_changed(zdotdir / ".zshenv", kZshScript); !written) return written;
        // The user's ZDOTDIR travels beside ours and is put back first thing. A value that already
        // names our folder (a Mivora started from one of its own terminals) counts as none.
        const auto user_zdotdir = env_value(env, "ZDOTDIR");
        // If ZDOTDIR is "/home/u/.zsh" and ours is "/d/shell-integration/zsh", MIVORA_ZSH_ZDOTDIR
        // becomes "/home/u/.zsh". A value of "/d/shell-integration/zsh/" normalizes to ours, so
        // the variable is erased instead. Erasing also drops an inherited MIVORA_ZSH_ZDOTDIR.
        if (user_zdotdir && normal_folder(*user_zdotdir) != normal_folder(zdotdir))
            set_env(env, "MIVORA_ZSH_ZDOTDIR", *user_zdotdir);
        else
            erase_env(env, "MIVORA_ZSH_ZDOTDIR");
        // Set last, after the user's value has been read from the same entry.
        set_env(env, "ZDOTDIR", zdotdir.string());
        return {};
    }
    // Any other shell gets success with `args` and `env` untouched.
    return {};
}

}  // namespace mivora
