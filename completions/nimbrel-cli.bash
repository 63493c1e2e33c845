# bash completion for nimbrel-cli                                  -*- shell-script -*-
#
# Completes groups, subcommands, flags and their fixed values, file names, and tool names,
# prompt names and resource URIs from the live lists of the endpoint the command line names.
# Flags follow the program's own grammar: "--name" takes the next word as its value unless that
# word begins with "--".

_nimbrel_cli_value_flags=" --jsonrpc-url --gateway-env --bearer-token --bearer-token-file
  --protocol --timeout --input --input-file --file --client-id --callback-addr --stdio --server
  --servers-file --header --server-stderr --log-level --protocol-version --elicitation --save-content --output
  --client-secret-file --client-metadata-url --scope --session --idle-timeout "

_nimbrel_cli_main_flags="--jsonrpc-url --stdio --server --servers-file --header --gateway-env
  --bearer-token --bearer-token-file --protocol --timeout --server-stderr --help --version"
_nimbrel_cli_target_flags="--jsonrpc-url --stdio --server --servers-file --header --gateway-env
  --bearer-token --bearer-token-file --protocol --timeout --server-stderr --log-level --protocol-version --elicitation
  --open --callback-addr --session --help"
_nimbrel_cli_tool_flags="$_nimbrel_cli_target_flags --input --input-file --dry-run --save-content"
_nimbrel_cli_read_flags="$_nimbrel_cli_target_flags --output --force"
_nimbrel_cli_get_flags="$_nimbrel_cli_target_flags --input --input-file"
_nimbrel_cli_server_flags="--server --servers-file --help"
_nimbrel_cli_open_flags="--jsonrpc-url --stdio --server --servers-file --header --bearer-token
  --bearer-token-file --timeout --server-stderr --log-level --protocol-version --elicitation
  --idle-timeout --help"
_nimbrel_cli_login_flags="--gateway-env --jsonrpc-url --protocol --file --client-id
  --client-secret-file --client-metadata-url --scope --timeout --callback-addr --detach --open --help"
_nimbrel_cli_settings_flags="--file --protocol --jsonrpc-url --server --servers-file --help"
_nimbrel_cli_log_levels="debug info notice warning error critical alert emergency"

# Prints the first column of the listing that `GROUP --help` shows under the heading that
# begins with HEADING, for the endpoint that the words of the line name, one a line; nothing
# (and quickly) when it cannot be reached.
_nimbrel_cli_live() {
  local program=$1 group=$2 heading=$3
  shift 3
  local -a words=("$@") args=()
  local i w
  for ((i = 1; i < ${#words[@]}; i++)); do
    w=${words[i]}
    case $w in
      --jsonrpc-url | --gateway-env | --bearer-token | --bearer-token-file | --protocol | \
        --stdio | --server | --servers-file | --header | --session)
        if ((i + 1 < ${#words[@]})) && [[ ${words[i + 1]} != --* ]]; then
          args+=("$w=${words[i + 1]}")
          ((i++))
        fi
        ;;
      --jsonrpc-url=* | --gateway-env=* | --bearer-token=* | --bearer-token-file=* | --protocol=* | \
        --stdio=* | --server=* | --servers-file=* | --header=* | --session=*)
        args+=("$w")
        ;;
    esac
  done
  # A short limit: this runs while the user waits at the prompt.
  timeout 3 "$program" "$group" --help "${args[@]}" --timeout 2s </dev/null 2>/dev/null |
    awk -v heading="$heading" '
         index($0, heading) == 1 && /:$/ { listing = 1; next }
         listing && /^$/ { exit }
         listing && /^  [^ ]/ { name = substr($0, 3); sub(/  .*/, "", name); print name }'
}

# Prints the names of the named servers (`server list`), one a line; the list file the line
# names, if any, is the one read.
_nimbrel_cli_servers() {
  local program=$1
  shift
  local -a words=("$@") args=()
  local i
  for ((i = 1; i < ${#words[@]}; i++)); do
    case ${words[i]} in
      --servers-file)
        ((i + 1 < ${#words[@]})) && args+=("--servers-file=${words[i + 1]}")
        ;;
      --servers-file=*) args+=("${words[i]}") ;;
    esac
  done
  timeout 3 "$program" server list "${args[@]}" </dev/null 2>/dev/null |
    sed -n 's/^        "name": "\(.*\)",$/\1/p'
}

# The words up to the cursor as the program will receive them: bash splits its words at "="
# and ":" too, so pieces with no space between them are joined again, and quotes and a
# leading ~ are resolved as the shell will resolve them.
_nimbrel_cli_words() {
  local line=$COMP_LINE ws w j
  _nimbrel_cli_line=()
  for ((j = 0; j <= COMP_CWORD && j < ${#COMP_WORDS[@]}; j++)); do
    w=${COMP_WORDS[j]}
    ws=${line%%[^[:space:]]*}
    line=${line#"$ws"}
    line=${line#"$w"}
    if ((j > 0)) && [[ -z $ws ]]; then
      _nimbrel_cli_line[${#_nimbrel_cli_line[@]} - 1]+=$w
    else
      _nimbrel_cli_line+=("$w")
    fi
  done
}

_nimbrel_cli_unquote() {
  local w=$1
  if [[ $w == \'*\' || $w == \"*\" ]] && ((${#w} >= 2)); then
    w=${w:1:${#w}-2}
  fi
  [[ $w == "~/"* ]] && w=$HOME/${w#\~/}
  printf '%s' "$w"
}

# Adds the live names of GROUP's listing to the caller's words_here; names with blanks cannot
# be typed as one word and are left out.
_nimbrel_cli_offer_live() {
  local program=${words[0]:-nimbrel-cli} name
  while IFS= read -r name; do
    [[ -n $name && $name != *[[:space:]]* ]] && words_here+=("$name")
  done < <(_nimbrel_cli_live "$program" "$1" "$2" "${words[@]}")
}

_nimbrel_cli() {
  local -a _nimbrel_cli_line words
  _nimbrel_cli_words
  local cur=${_nimbrel_cli_line[${#_nimbrel_cli_line[@]} - 1]-}
  local i
  for ((i = 0; i < ${#_nimbrel_cli_line[@]} - 1; i++)); do
    words+=("$(_nimbrel_cli_unquote "${_nimbrel_cli_line[i]}")")
  done

  # Walk the line as the program parses it: positional words, and whether the word being
  # completed is a flag's value.
  local -a positional=()
  local pending="" presence=""
  for ((i = 1; i < ${#words[@]}; i++)); do
    local w=${words[i]}
    if [[ -n $pending && $w != --* ]]; then
      pending=""
      continue
    fi
    pending=""
    presence=""
    if [[ $w == --*=* ]]; then
      continue
    elif [[ $w == --* ]]; then
      pending=$w
      [[ " ${_nimbrel_cli_value_flags//$'\n'/ } " == *" $w "* ]] || presence=$w
    else
      positional+=("$w")
    fi
  done

  local -a candidates=()
  local prefix=""
  local flag="" value=$cur
  if [[ $cur == --*=* ]]; then
    flag=${cur%%=*}
    value=${cur#*=}
    prefix="$flag="
  elif [[ -n $pending && -z $presence && $cur != --* ]]; then
    flag=$pending
  fi

  if [[ -n $flag ]]; then
    case $flag in
      --gateway-env) candidates=(dev prod) ;;
      --protocol) candidates=(plain mcp auto) ;;
      --server-stderr) candidates=(show hide) ;;
      --log-level) candidates=($_nimbrel_cli_log_levels) ;;
      --protocol-version) candidates=(2026-07-28 2025-11-25 2025-06-18 2025-03-26 2024-11-05) ;;
      --elicitation) candidates=(decline defaults) ;;
      --server)
        local program=${words[0]:-nimbrel-cli} name
        while IFS= read -r name; do
          [[ -n $name ]] && candidates+=("$name")
        done < <(_nimbrel_cli_servers "$program" "${words[@]}")
        ;;
      --session)
        local program=${words[0]:-nimbrel-cli} name
        while IFS= read -r name; do
          [[ -n $name ]] && candidates+=("$name")
        done < <(timeout 3 "$program" session list </dev/null 2>/dev/null |
          sed -n 's/^        "name": "\(.*\)",$/\1/p')
        ;;
      --callback-addr) candidates=(127.0.0.1:3000 127.0.0.1:0) ;;
      --input-file | --bearer-token-file | --file | --servers-file | --output | --client-secret-file)
        compopt -o filenames 2>/dev/null
        local f
        while IFS= read -r f; do candidates+=("$f"); done < <(compgen -f -- "$value")
        ;;
      --save-content)
        compopt -o filenames 2>/dev/null
        local f
        while IFS= read -r f; do candidates+=("$f"); done < <(compgen -d -- "$value")
        ;;
    esac
  else
    local group=${positional[0]-} sub=${positional[1]-}
    local flags=$_nimbrel_cli_main_flags
    local -a words_here=()
    case $group in
      "") words_here=(tool resource prompt server session auth help version) ;;
      session)
        case $sub in
          "") flags="--help" words_here=(open list close help) ;;
          open) flags=$_nimbrel_cli_open_flags ;;
          close)
            flags="--help"
            if [[ ${#positional[@]} -lt 3 && $cur != -* ]]; then
              local program=${words[0]:-nimbrel-cli} name
              while IFS= read -r name; do
                [[ -n $name ]] && words_here+=("$name")
              done < <(timeout 3 "$program" session list </dev/null 2>/dev/null |
                sed -n 's/^        "name": "\(.*\)",$/\1/p')
            fi
            ;;
          *) flags="--help" ;;
        esac
        ;;
      server)
        flags=$_nimbrel_cli_server_flags
        [[ -z $sub ]] && words_here=(list)
        ;;
      tool)
        flags=$_nimbrel_cli_tool_flags
        if [[ ${#positional[@]} -lt 2 && $cur != -* ]]; then
          _nimbrel_cli_offer_live tool "Remote tools from "
          words_here+=(help)
        fi
        ;;
      resource)
        flags=$_nimbrel_cli_target_flags
        case $sub in
          "") words_here=(list templates read help) ;;
          read)
            flags=$_nimbrel_cli_read_flags
            # Templates are patterns, not URIs that can be read, so only resources are offered.
            if [[ ${#positional[@]} -lt 3 && $cur != -* ]]; then
              _nimbrel_cli_offer_live resource "Resources from "
            fi
            ;;
        esac
        ;;
      prompt)
        flags=$_nimbrel_cli_target_flags
        if [[ $sub == get ]]; then
          flags=$_nimbrel_cli_get_flags
          if [[ ${#positional[@]} -lt 3 && $cur != -* ]]; then
            _nimbrel_cli_offer_live prompt "Prompts from "
          fi
        elif [[ -z $sub && $cur != -* ]]; then
          _nimbrel_cli_offer_live prompt "Prompts from "
          words_here+=(list get help)
        fi
        ;;
      auth)
        case $sub in
          "")
            flags="--help"
            words_here=(login status logout help)
            ;;
          login) flags=$_nimbrel_cli_login_flags ;;
          status | logout) flags=$_nimbrel_cli_settings_flags ;;
          *) flags="--help" ;;
        esac
        ;;
    esac
    # After a presence flag a bare word would become its value, so offer only flags there.
    if [[ -n $presence || $cur == -* ]]; then
      words_here=()
    fi
    candidates=("${words_here[@]}")
    [[ $cur == -* || -n $presence || ${#words_here[@]} -eq 0 ]] && candidates+=($flags)
  fi

  # Bash splits the word at "=" and ":" (a URI's scheme, a host:port); it replaces only the
  # part after the last of them, so that part alone is offered, as __ltrim_colon_completions
  # would.
  local bash_cur=${COMP_WORDS[COMP_CWORD]-}
  local drop=""
  [[ $cur == *"$bash_cur" ]] && drop=${cur%"$bash_cur"}
  COMPREPLY=()
  local c
  for c in "${candidates[@]}"; do
    c=$prefix$c
    [[ $c == "$cur"* ]] && COMPREPLY+=("${c#"$drop"}")
  done
}

complete -F _nimbrel_cli nimbrel-cli
