#compdef updater-cli
# zsh completion for updater-cli: commands, each command's options, the serial
# ports present, and files where a command takes a file.

# What --port takes for each serial device present, as updater-cli itself
# resolves them (ports --json): the COM names that stand for a device,
# usb:SERIAL and by-id names; device paths and by-id paths once a path is being
# typed. Devices the program skips (the system console) and the virtual
# consoles are not offered.
_updater_cli_port() {
  local cli=$_updater_cli_program json object key
  [[ $cli == */* && -x $cli ]] || cli=updater-cli
  json=$($cli ports --json 2>/dev/null) || return 1
  json=${json%%\"skipped\":*}
  local -aU names paths
  local sep='},{'
  for object in "${(@ps:$sep:)json}"; do
    [[ $object == *'"present":false'* ]] && continue
    if [[ $object =~ '"name":"([^"]*)"' ]]; then names+=($match[1]); fi
    for key in device path by_id; do
      if [[ $object =~ "\"$key\":\"([^\"]*)\"" ]]; then paths+=($match[1]); fi
    done
    if [[ $object =~ '"by_id":"([^"]*)"' ]]; then names+=(${match[1]:t}); fi
    if [[ $object =~ '"serial":"([^"]*)"' ]]; then names+=(usb:$match[1]); fi
  done
  if [[ $PREFIX == /* ]]; then
    compadd -a paths
    # A link or pseudo-terminal of one's own (a simulator's); /dev itself
    # holds only the devices above.
    [[ $PREFIX == /dev/* && $PREFIX != /dev/pts/* ]] || _files
  elif [[ $PREFIX == [.~]* ]]; then
    _files
  else
    compadd -a names
  fi
}

_updater-cli() {
  local curcontext=$curcontext state line ret=1
  # The program as typed, before the words are narrowed to the command's.
  local _updater_cli_program=${words[1]}
  typeset -A opt_args
  _arguments -C \
    '(- :)'{-h,--help}'[show the help]' \
    '(- :)'{-V,--version}"[show the program's version]" \
    '1:command:->command' \
    '*::argument:->argument' && ret=0

  case $state in
    command)
      local -a commands=(
        'flash:send an update file to a device, or to several at once'
        'station:flash one device after another on each port until Ctrl-C'
        'check:read an update file as a transfer would, without a device'
        'verify:whether an update file carries a signature by a trusted key'
        'pack:make an update file from binary images'
        'ports:list the serial ports and the devices behind them'
        'doctor:why a port will not open or the device may not answer, with the fixes'
        "log:send a log's records to the plant's PostgreSQL database"
        "help:show the help, or a command's"
      )
      _describe -t commands command commands && ret=0
      ;;
    argument)
      curcontext=${curcontext%:*:*}:updater-cli-$words[1]:
      case $words[1] in
        flash)
          _arguments \
            '*'{-p+,--port=}'[a port: COMn, a device, a by-id name or usb:SERIAL]:port:_updater_cli_port' \
            '--ports=[every USB serial device present]:ports:(all)' \
            '(-w --wait)'{-w+,--wait=}'[give up when the device has not answered by then]:seconds' \
            '(-j --json)'{-j,--json}'[one JSON document on standard output]' \
            '(-q --quiet)'{-q,--quiet}'[no progress display]' \
            '(-l --log)'{-l+,--log=}'[append one JSON line per transfer]:log:_files' \
            '--db=[send each record on to this PostgreSQL database]:connection string' \
            '(-t --trace)'{-t+,--trace=}'[write every byte of the line to a file (- for standard error)]:trace:_files' \
            '*'{-k+,--trusted-key=}'[trust the minisign public keys in this file too]:key file:_files' \
            '--require-signature[refuse files no trusted key signed, even without keys]' \
            '(- *)'{-h,--help}'[show the help]' \
            '1:update file:_files' && ret=0
          ;;
        station)
          _arguments \
            '*'{-p+,--port=}'[a slot: COMn, a device, a by-id name or usb:SERIAL]:port:_updater_cli_port' \
            '(-g --gone-after)'{-g+,--gone-after=}'[seconds a line must stay quiet before its device counts as gone]:seconds' \
            '(-q --quiet)'{-q,--quiet}'[no progress display]' \
            '(-l --log)'{-l+,--log=}'[append one JSON line per transfer]:log:_files' \
            '--db=[send each record on to this PostgreSQL database]:connection string' \
            '(-t --trace)'{-t+,--trace=}'[write every byte of the line to a file (- for standard error)]:trace:_files' \
            '*'{-k+,--trusted-key=}'[trust the minisign public keys in this file too]:key file:_files' \
            '--require-signature[refuse files no trusted key signed, even without keys]' \
            '(- *)'{-h,--help}'[show the help]' \
            '1:update file:_files' && ret=0
          ;;
        check)
          _arguments \
            '(-d --dump-records)'{-d+,--dump-records=}"[write each block's records into a folder]:folder:_files -/" \
            '(-j --json)'{-j,--json}'[one JSON document on standard output]' \
            '*'{-k+,--trusted-key=}'[trust the minisign public keys in this file too]:key file:_files' \
            '--require-signature[refuse files no trusted key signed, even without keys]' \
            '(- *)'{-h,--help}'[show the help]' \
            '1:update file:_files' && ret=0
          ;;
        verify)
          _arguments \
            '*'{-k+,--trusted-key=}'[trust the minisign public keys in this file too]:key file:_files' \
            '--require-signature[refuse files no trusted key signed, even without keys]' \
            '(-j --json)'{-j,--json}'[one JSON document on standard output]' \
            '(- *)'{-h,--help}'[show the help]' \
            '1:update file:_files' && ret=0
          ;;
        pack)
          _arguments \
            '(-o --output)'{-o+,--output=}'[the update file to write]:update file:_files' \
            '(-r --record-size)'{-r+,--record-size=}'[data bytes per record]:bytes' \
            '(- *)'{-h,--help}'[show the help]' \
            '*:target (ID\:NAME\:IMAGE):->target' && ret=0
          if [[ $state == target ]]; then
            # The image is a file after the last colon.
            if compset -P '*:*:'; then
              _files && ret=0
            else
              _message 'ID:NAME:IMAGE' && ret=0
            fi
          fi
          ;;
        doctor)
          _arguments \
            '(-p --port)'{-p+,--port=}'[examine this port only: COMn, a device, a by-id name or usb:SERIAL]:port:_updater_cli_port' \
            '--probe=[then send the sync probe until the device answers]:seconds' \
            '--fix[as root: write a udev rule for the adapter and reload udev]' \
            '(-j --json)'{-j,--json}'[one JSON document on standard output]' \
            '(- *)'{-h,--help}'[show the help]' && ret=0
          ;;
        ports)
          _arguments \
            '(-j --json)'{-j,--json}'[one JSON document on standard output]' \
            '(- *)'{-h,--help}'[show the help]' && ret=0
          ;;
        log)
          _arguments \
            '--db=[the PostgreSQL database]:connection string' \
            '--batch=[records per statement]:records' \
            '(- *)'{-h,--help}'[show the help]' \
            '1:action:(push)' \
            '2:log:_files' && ret=0
          ;;
        help)
          _values command flash station check verify pack ports doctor log && ret=0
          ;;
      esac
      ;;
  esac
  return ret
}

_updater-cli "$@"
