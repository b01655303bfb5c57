# bash completion for updater-cli: commands, each command's options, the serial
# ports present, and files where a command takes a file.

# What --port takes for each serial device present, as updater-cli itself
# resolves them (ports --json): the COM names that stand for a device, usb:SERIAL,
# by-id names with and without their folder, and device paths. Devices the
# program skips (the system console) and the virtual consoles are not offered.
_updater_cli_ports()
{
    local cli=${words[0]} json object key
    [[ $cli == */* && -x $cli ]] || cli=updater-cli
    json=$("$cli" ports --json 2>/dev/null) || return
    json=${json%%'"skipped":'*}
    local -A seen=()
    while IFS= read -r object; do
        [[ $object == *'"present":false'* ]] && continue
        if [[ $object =~ \"name\":\"([^\"]*)\" ]]; then seen[${BASH_REMATCH[1]}]=1; fi
        for key in device path by_id; do
            if [[ $object =~ \"$key\":\"([^\"]*)\" ]]; then seen[${BASH_REMATCH[1]}]=1; fi
        done
        if [[ $object =~ \"by_id\":\"([^\"]*)\" ]]; then seen[${BASH_REMATCH[1]##*/}]=1; fi
        if [[ $object =~ \"serial\":\"([^\"]*)\" ]]; then seen[usb:${BASH_REMATCH[1]}]=1; fi
    done < <(sed 's/},{/}\n{/g' <<<"$json")
    printf '%s\n' "${!seen[@]}"
}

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
            COMPREPLY=($(compgen -W 'flash station check verify pack ports doctor log help' -- "$cur"))
        fi
        return
    fi

    local options=""
    # A trusted key file, for every command that checks signatures.
    if [[ $prev == -k || $prev == --trusted-key ]]; then
        case $command in
            flash | station | check | verify)
                _filedir
                return
                ;;
        esac
    fi
    case $command in
        flash | station | doctor)
            case $prev in
                -p | --port)
                    # Paths only once a path is being typed: COM names,
                    # usb:SERIAL and by-id names are shorter.
                    local IFS=$'\n' names
                    names=$(_updater_cli_ports)
                    [[ $cur == /* ]] || names=$(grep -v '^/' <<<"$names")
                    COMPREPLY=($(compgen -W "$names" -- "$cur"))
                    # A link or pseudo-terminal of one's own (a simulator's);
                    # /dev itself holds only the devices above.
                    if [[ ($cur == [/.~]* && $cur != /dev/*) || $cur == /dev/pts/* ]]; then
                        _filedir
                    fi
                    __ltrim_colon_completions "$cur"
                    return
                    ;;
                --ports)
                    COMPREPLY=($(compgen -W 'all' -- "$cur"))
                    return
                    ;;
                -w | --wait | -g | --gone-after | --probe | --db) return ;;
                -l | --log | -t | --trace)
                    _filedir
                    return
                    ;;
            esac
            if [[ $command == doctor ]]; then
                options='--port --probe --fix --json --help'
            elif [[ $command == flash ]]; then
                options='--port --ports --wait --json --quiet --log --db --trace --trusted-key --require-signature --help'
            else
                options='--port --gone-after --quiet --log --db --trace --trusted-key --require-signature --help'
            fi
            ;;
        check)
            case $prev in
                -d | --dump-records)
                    _filedir -d
                    return
                    ;;
            esac
            options='--dump-records --json --trusted-key --require-signature --help'
            ;;
        verify) options='--trusted-key --require-signature --json --help' ;;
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
        log)
            [[ $prev == --db || $prev == --batch ]] && return
            options='--db --batch --help'
            if [[ $cur != -* && " ${words[*]} " != *" push "* ]]; then
                COMPREPLY=($(compgen -W 'push' -- "$cur"))
                return
            fi
            ;;
        help)
            COMPREPLY=($(compgen -W 'flash station check verify pack ports doctor log' -- "$cur"))
            return
            ;;
        *) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $command != pack && $command != ports && $command != doctor ]]; then
        _filedir
    fi
} &&
    complete -F _updater_cli updater-cli
