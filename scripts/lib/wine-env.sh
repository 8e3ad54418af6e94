# Sourced by the scripts that run Wine: one place for the prefix's environment.
# hm_wine_env PREFIX: a private HOME beside the prefix, no debug noise, no Mono/Gecko
# prompts, no menu builder, our own schtasks stand-in in place of Wine's, and a UTF-8
# locale: Wine turns Windows file names into Unix ones through the locale's character
# set, so under a bare C locale (a CI job, cron) no name outside ASCII can be made.
hm_wine_env() {
  export WINEPREFIX="$1"
  export HOME="$1-home"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;schtasks.exe=n"
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  mkdir -p "$HOME"
}

# hm_wine_restart_server: one persistent server for the prefix, started afresh. A server
# still running (a lingering one from making the prefix, say) would refuse the request,
# so it is stopped first. The status is that of the start.
hm_wine_restart_server() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  wineserver -p
}

# hm_wine_diagnose: what a failed Wine start leaves to look at, on standard error.
hm_wine_diagnose() {
  {
    echo "--- Wine diagnostics for $WINEPREFIX"
    ls -la "$WINEPREFIX" 2>&1 | head -20
    if [ -f "$WINEPREFIX/wineserver" ]; then
      local dir
      dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null)
      echo "server folder: ${TMPDIR:-/tmp}/$dir"
      ls -laR "${TMPDIR:-/tmp}/$dir" 2>&1 | head -12
    fi
    echo "Wine processes:"
    ps -eo pid,ppid,sid,stat,etime,args 2>/dev/null | grep -iE 'wine|\.exe' | grep -v grep | head -30
    echo "environment names: $(env | sed 's/=.*//' | sort | tr '\n' ' ')"
    echo "limits: $(ulimit -a 2>/dev/null | tr -s ' ' | tr '\n' ';')"
    free -m 2>/dev/null | head -3
    echo "a start with Wine's error channels on:"
    # Into a file, not a pipe: a Wine service started by it would hold a pipe open.
    local log
    log="$WINEPREFIX-diagnose.log"
    WINEDEBUG=-all,err+all,warn+process,warn+module timeout 60 wine cmd.exe /c echo hm-wine-ready \
      </dev/null >"$log" 2>&1
    echo "status $?"
    tail -40 "$log"
    rm -f "$log"
    echo "--- end of Wine diagnostics"
  } >&2
}
