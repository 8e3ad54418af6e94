# Sourced by the scripts that run Wine: one place for the prefix's environment.
# hm_wine_env PREFIX: a private HOME beside the prefix, no debug noise, no Mono/Gecko
# prompts, no menu builder, and our own schtasks stand-in in place of Wine's.
hm_wine_env() {
  export WINEPREFIX="$1"
  export HOME="$1-home"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;schtasks.exe=n"
  mkdir -p "$HOME"
}
