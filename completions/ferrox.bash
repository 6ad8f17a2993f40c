# bash completion for ferrox
_ferrox() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '-h --help -v --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W 'login logout status connect version help' -- "$cur")
    fi
    return
  fi

  local opts
  case ${COMP_WORDS[1]} in
    login) opts='--interactive --server --help' ;;
    status) opts='--server --help' ;;
    connect)
      opts='--port --name --server --inspect --inspect-addr --basic-auth --basic-auth-file
        --local-https --local-ca --local-insecure --local-host --host-header --log-format --help'
      ;;
    *) return ;;
  esac

  # The word after an option that takes a value is the value: a file for the options
  # that name one, a choice where there are few, nothing to offer for the rest.
  case $prev in
    -basic-auth-file | --basic-auth-file | -local-ca | --local-ca)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -host-header | --host-header)
      mapfile -t COMPREPLY < <(compgen -W 'local public' -- "$cur")
      return
      ;;
    -log-format | --log-format)
      mapfile -t COMPREPLY < <(compgen -W 'text json' -- "$cur")
      return
      ;;
    -port | --port | -name | --name | -server | --server | -inspect-addr | --inspect-addr | \
      -basic-auth | --basic-auth | -local-host | --local-host | =) return ;;
  esac
  # Option parsing ends at the first word that is not an option.
  local i
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) return ;;
      -port | --port | -name | --name | -server | --server | -inspect-addr | --inspect-addr | \
        -basic-auth | --basic-auth | -basic-auth-file | --basic-auth-file | -local-ca | \
        --local-ca | -local-host | --local-host | -host-header | --host-header | -log-format | \
        --log-format) ((i++)) ;;
      -*) ;;
      *) [[ ${COMP_WORDS[i-1]} == = ]] || return ;;
    esac
  done
  mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
}
complete -F _ferrox ferrox
