"""Parts of the Debian package made from the kit's own parsers at build time:
  deb_parts.py man-include COMMAND   help2man's include file (EXIT STATUS, ENVIRONMENT)
  deb_parts.py completion            the bash completion script
COMMAND is a subcommand's name, or wcepack."""
import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "packager"))
import command  # noqa: E402
import findings  # noqa: E402
import wcepack  # noqa: E402

SIGNING = {
    "SIGN_PASSWORD": "the PKCS#12 file's password or the token's PIN (never given on the command line)",
    "SIGN_TIMESTAMP_URL": "an RFC 3161 time-stamp server to stamp signatures",
    "SIGN_TIMESTAMP_TIMEOUT": "the seconds the time-stamp server is given to answer (default 60)",
}
PROGRAM_KEY = {"SIGN_PROGRAM_PASSWORD": "the password or PIN of --program-sign's key, when it differs from "
                                        "SIGN_PASSWORD's"}
SHOWN = {"SIGN_NAME": "the program name Windows shows for the signed file",
         "SIGN_URL": "the program URL Windows shows for the signed file"}
DATE = {"SOURCE_DATE_EPOCH": "the time (seconds since 1970) written into what is made, for reproducible builds; "
                             "for signatures without a time-stamp server, their signing time"}
ENVIRONMENT = {
    "make-cabinet": {**DATE, **SIGNING, **PROGRAM_KEY},
    "make-inf": DATE,
    "make-package": {**DATE, **SIGNING, **PROGRAM_KEY, **SHOWN},
    "sign": {**DATE, **SIGNING, **SHOWN},
}

# The commands whose findings carry tags.
TAGGED = ("check-package", "make-package", "make-cabinet", "make-inf", "try-devices")


class Captured(Exception):
    pass


def parsers():
    """{name: the argparse parser} of every subcommand, taken as its main
    parses its arguments."""
    found = {}

    def capture(self, *args, **kwargs):
        raise Captured(self)

    original = argparse.ArgumentParser.parse_args
    argparse.ArgumentParser.parse_args = capture
    try:
        for name, _, _ in wcepack.COMMANDS:
            try:
                wcepack.module_of(name).main([])
            except Captured as captured:
                found[name] = captured.args[0]
    finally:
        argparse.ArgumentParser.parse_args = original
    return found


def exit_status(parser):
    """The exit statuses the parser's epilog tells, and those of a stop."""
    epilog = " ".join((parser.epilog or "").split())
    told = epilog[epilog.find("Exit status:") + len("Exit status:"):].strip() if "Exit status:" in epilog else \
        "0 when it did what was asked; 1 when not, with one line on stderr; 2 for a wrong command line."
    return told + "\n.PP\n130 or 143 when stopped by SIGINT or SIGTERM, after removing what the run had made."


def man_include(name):
    if name == "wcepack":
        pages = ", ".join(rf"\fBwcepack-{sub}\fR(1)" for sub, _, _ in wcepack.COMMANDS)
        return ("[EXIT STATUS]\nThe subcommand's; 2 for a wrong command line.\n\n"
                "[ENVIRONMENT]\nSee each subcommand's page.\n\n"
                f"[SEE ALSO]\n{pages}\n")
    variables = ENVIRONMENT.get(name)
    environment = "\n".join(f".TP\n.B {variable}\n{what}" for variable, what in variables.items()) \
        if variables else "No environment variable changes what it does."
    return (f"[EXIT STATUS]\n{exit_status(parsers()[name])}\n\n[ENVIRONMENT]\n{environment}\n\n"
            + (tags_section() if name in TAGGED else "") + "[SEE ALSO]\n\\fBwcepack\\fR(1)\n")


def tags_section():
    """The findings' tags, for the pages of the commands that print them."""
    rows = "\n".join(f".TP\n.B {row.tag}\n{row.severity}: {row.meaning}" for row in findings.TABLE)
    return ("[FINDINGS]\nEach finding's line ends with its tag in brackets; --json lists them, --suppress TAG "
            "drops a warning's or a note's, --strict makes warnings fail. The tags:\n" + rows + "\n\n")


def words(parser):
    """(the options, {option: its choices})"""
    options, choices = [], {}
    for action in parser._actions:
        options += [option for option in action.option_strings if option.startswith("--")]
        if action.option_strings and action.choices:
            for option in action.option_strings:
                choices[option] = list(action.choices)
        if "--suppress" in action.option_strings:
            choices["--suppress"] = [row.tag for row in findings.TABLE if row.severity != "error"]
    return sorted(options), choices


def completion():
    cases, choice_cases = [], []
    for name, parser in parsers().items():
        options, choices = words(parser)
        cases.append(f"    {name}) options='{' '.join(options)}' ;;")
        choice_cases += [f"    {name}\\ {option}) COMPREPLY=($(compgen -W '{' '.join(values)}' -- \"$cur\")); "
                         "return ;;" for option, values in choices.items()]
    names = " ".join(name for name, _, _ in wcepack.COMMANDS)
    return f"""# bash completion for wcepack {command.VERSION}, made from its parsers -*- shell-script -*-
_wcepack() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} options
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W '{names} --help --version' -- "$cur"))
    return
  fi
  case "${{COMP_WORDS[1]}} $prev" in
{chr(10).join(choice_cases)}
  esac
  case ${{COMP_WORDS[1]}} in
{chr(10).join(cases)}
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}}
complete -F _wcepack wcepack
"""


def main(arguments):
    if arguments[:1] == ["man-include"] and len(arguments) == 2:
        sys.stdout.write(man_include(arguments[1]))
    elif arguments == ["completion"]:
        sys.stdout.write(completion())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
