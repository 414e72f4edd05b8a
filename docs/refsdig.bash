# bash completion for refsdig: its commands, each command's options, and
# files where a file is asked for. tests/install checks it against the
# tool's --help.
_refsdig() {
  local cur prev words cword
  _init_completion || return

  local commands="info scan ls cat stat recover versions demo"
  local image="-b --sector-size -o --offset --partition-table-entry --complete --scan --partition -q --quiet --progress --mapfile --write-mapfile -h --help"
  local command="" word
  for word in "${words[@]:1:cword-1}"; do
    case "$word" in
      info | scan | ls | cat | stat | recover | versions | demo) command=$word; break ;;
    esac
  done
  if [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "$commands -h --help -V --version" -- "$cur"))
    return
  fi

  case "$prev" in
    --format)
      case "$command" in
        ls) COMPREPLY=($(compgen -W "text json bodyfile dfxml" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "text json" -- "$cur")) ;;
      esac
      return ;;
    -b | --sector-size)
      COMPREPLY=($(compgen -W "512 1024 2048 4096 8192 16384" -- "$cur"))
      return ;;
    -o | --offset | --partition-table-entry | --partition | --version | -m | --mount-point) return ;;
    --scan | --save | --resume | --mapfile | --write-mapfile) _filedir; return ;;
    --progress)
      COMPREPLY=($(compgen -W "auto none json" -- "$cur"))
      return ;;
    --subtree) return ;;
  esac

  local options
  case "$command" in
    info) options="-b --sector-size -o --offset --partition-table-entry -q --quiet --progress --mapfile --write-mapfile -h --help" ;;
    scan) options="-b --sector-size -q --quiet --progress --mapfile --write-mapfile --format --save --resume -h --help" ;;
    ls) options="$image -r --recursive -d --deleted -u --live -p --full-path -l --long --versions --damage --format -m --mount-point" ;;
    stat) options="$image" ;;
    cat) options="$image --version" ;;
    versions) options="$image --format" ;;
    recover) options="$image --resume --subtree -d --deleted -u --live --all-versions --version" ;;
    mount) options="$image -f --foreground --daemon --no-versions --fuse-debug" ;;
    demo) options="-q --quiet -h --help" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options -V" -- "$cur"))
  elif [[ "$command" == demo ]]; then
    _filedir -d
  else
    _filedir
  fi
} && complete -F _refsdig refsdig
