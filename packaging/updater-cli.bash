# bash completion for updater-cli: commands, each command's options, and files
# where a command takes a file.

_updater_cli()
{
    local cur prev words cword split
    # Colons stay in the word: pack's ID:NAME:IMAGE is completed as one.
    _init_completion -s -n : || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            break
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'flash station check pack ports help' -- "$cur"))
        fi
        return
    fi

    local options=""
    case $command in
        flash | station)
            case $prev in
                -p | --port)
                    COMPREPLY=($(compgen -W 'COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8' -- "$cur"))
                    [[ $cur == /* ]] && _filedir
                    return
                    ;;
                --ports)
                    COMPREPLY=($(compgen -W 'all' -- "$cur"))
                    return
                    ;;
                -w | --wait | -g | --gone-after) return ;;
                -l | --log)
                    _filedir
                    return
                    ;;
            esac
            if [[ $command == flash ]]; then
                options='--port --ports --wait --json --quiet --log --help'
            else
                options='--port --gone-after --quiet --log --help'
            fi
            ;;
        check)
            case $prev in
                -d | --dump-records)
                    _filedir -d
                    return
                    ;;
            esac
            options='--dump-records --json --help'
            ;;
        pack)
            case $prev in
                -o | --output)
                    _filedir
                    return
                    ;;
                -r | --record-size) return ;;
            esac
            options='--output --record-size --help'
            if [[ $cur != -* && $cur == *:*:* ]]; then
                # ID:NAME:IMAGE: the image is a file after the last colon.
                local prefix=${cur%:*}: files
                files=$(compgen -f -- "${cur##*:}")
                COMPREPLY=($(compgen -P "$prefix" -W "$files" -- "${cur##*:}"))
                __ltrim_colon_completions "$cur"
                return
            fi
            ;;
        ports) options='--json --help' ;;
        help)
            COMPREPLY=($(compgen -W 'flash station check pack ports' -- "$cur"))
            return
            ;;
        *) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $command != pack && $command != ports ]]; then
        _filedir
    fi
} &&
    complete -F _updater_cli updater-cli
