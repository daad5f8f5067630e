# shellcheck shell=bash disable=SC2154 # station, work, here and src come from run.sh
# station.sh: the station's side of the minimal image test, sourced by run.sh inside a network
# and process namespace of its own with the prepared root at $station (the station role applied)
# and the run's folder at $work. The X screen, openbox and the simulators run from this machine;
# the console runs in the root as the kiosk user, so everything it loads (libraries, fonts, the
# system's TLS roots) is what the package brought. Writes "ok NAME" / "FAIL NAME" lines to
# $work/results, after the role's.
set -uo pipefail
results="$work/results"
screen_tool="$here/screen.mjs"
shots="$src/artifacts/minimal-image"
mkdir -p "$shots"
touch "$results"

record() { # record <name> <ok?> [detail]
  if [[ "$2" == true ]]; then echo "ok    $1" >>"$results"; else echo "FAIL  $1${3:+: $3}" >>"$results"; fi
}

ip link set lo up
mount -t proc proc "$station/proc"

# --- the screen: portrait, openbox with the kiosk user's rc.xml as the role copied it ---------
fifo="$work/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 720x1280x24 -nolisten tcp 3>"$fifo" >"$work/xvfb.log" 2>&1 &
read -r -t 60 display_number <"$fifo" || { record "the X screen starts" false; exit 1; }
export DISPLAY=":$display_number"
mkdir -p "$station/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$station/tmp/.X11-unix"
openbox --sm-disable --config-file "$station/home/kiosk/.config/openbox/rc.xml" >"$work/openbox.log" 2>&1 &
for _ in $(seq 1 600); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

# --- the station's services: the device service on 127.0.0.1:8080 and the web app ---------
# The web app on the port the role's settings name (run.sh): this network is the test's alone.
node "$src/tools/simulators/station.mjs" --scenario all-pass --web-port 5173 --json --log-dir "$work" \
  >"$work/simulators.json" 2>"$work/simulators.log" &
for _ in $(seq 1 600); do [[ -s "$work/simulators.json" ]] && break; sleep 0.1; done
web_app_url="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).webApp.url)' \
  "$work/simulators.json" 2>/dev/null)"
[[ -n "$web_app_url" ]] || { record "the simulators start" false "$(cat "$work/simulators.log")"; exit 1; }

# as_kiosk <command...>: runs in the root as the kiosk user, in a process group of its own
# whose id is left in $group. The kernel lets no process in a chroot make a user namespace, so
# WebKit's web-process sandbox (bubblewrap) cannot start here: the console finds that out, says
# so and runs its web processes without it (checked at the end) rather than never showing a
# page. A station has no chroot; tests/e2e/wifi_join_test.cpp runs the console sandboxed.
as_kiosk() {
  setsid chroot "$station" /usr/sbin/runuser -u kiosk -- /usr/bin/env -i HOME=/home/kiosk USER=kiosk \
    LOGNAME=kiosk SHELL=/bin/bash LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" \
    "$@" \
    >>"$work/console.log" 2>&1 &
  group=$!
}
end_group() { kill -TERM -- "-$1" 2>/dev/null; wait "$1" 2>/dev/null; }

shoot() { import -display "$DISPLAY" -window root -depth 8 "ppm:$work/screen.ppm" 2>/dev/null; }
screen() { node "$screen_tool" "$1" "$work/screen.ppm" "${@:2}"; }
field() { node -e 'const v = JSON.parse(process.argv[1])?.[process.argv[2]]; console.log(v ?? "")' "$1" "$2"; }

# The failed boot screen is still; the message is read once two screenshots in a row agree and
# the retry button under it is painted (it is there whether or not its label has a font).
danger=ff6b81
failed_boot_glyphs() { # -> the glyph figures of the boot message, or nothing after 90 s
  local previous="" now deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    if shoot && now="$(screen glyphs "$danger")" && [[ "$now" == "$previous" ]] &&
       (($(field "$(screen count 2f8cff)" count) > 500)); then
      echo "$now"
      return 0
    fi
    previous="${now:-}"
    sleep 0.5
  done
  return 1
}

# 1. The boot screen of a console with a wrong setting (here from its environment, which wins
#    over the env file): "网络配置异常" in the danger colour, drawn with the package's fonts.
as_kiosk NIMBRA_WEB_APP_URL=not-a-url /usr/bin/nimbra-device-console
figures="$(failed_boot_glyphs)"
cp "$work/screen.ppm" "$work/boot-with-fonts.ppm"
end_group "$group"
distinct="$(field "${figures:-null}" distinct)"
record "the boot screen's \"网络配置异常\" is drawn as Chinese glyphs (${figures:-no boot screen within 90 s})" \
  "$( ((${distinct:-0} >= 4)) && echo true || echo false)"

# 2. The control: the same screen with the package's Chinese font hidden from fontconfig must
#    read as no glyphs, or the reading above proves nothing.
mapfile -t font_files < <(chroot "$station" dpkg-query -L fonts-noto-cjk fonts-wqy-microhei fonts-wqy-zenhei 2>/dev/null |
  grep -E '\.(ttc|ttf|otf)$')
{
  echo '<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig>'
  echo '<include>/etc/fonts/fonts.conf</include><selectfont><rejectfont>'
  printf '<glob>%s</glob>\n' "${font_files[@]}"
  echo '</rejectfont></selectfont></fontconfig>'
} >"$station/tmp/no-chinese-font.conf"
as_kiosk FONTCONFIG_FILE=/tmp/no-chinese-font.conf NIMBRA_WEB_APP_URL=not-a-url /usr/bin/nimbra-device-console
figures="$(failed_boot_glyphs)"
cp "$work/screen.ppm" "$work/boot-without-font.ppm"
end_group "$group"
distinct="$(field "${figures:-null}" distinct)"
record "with the package's Chinese font (${#font_files[@]} files) hidden the same text reads as no glyphs (${figures:-no boot screen within 90 s})" \
  "$( [[ -n "$figures" ]] && ((${#font_files[@]} > 0 && ${distinct:-9} <= 2)) && echo true || echo false)"

# 3. The settings file as the role wrote it, then the session's autostart as the role copied
#    it: without a user manager in the root it runs the console itself.
env_file="$station/etc/nimbra-device/device-console.env"
record "the role's settings file names the simulators' web app ($web_app_url)" \
  "$(grep -qxF "NIMBRA_WEB_APP_URL=$web_app_url" "$env_file" && echo true || echo false)"
as_kiosk /bin/sh /home/kiosk/.config/openbox/autostart

# "下一步" (the right footer button, as the end-to-end tests find it) turns from grey to the
# ready gradient once every self-check row passed.
width=720 height=1280
column=$(((width - 2 * 20 - 16) / 2))
next_y=$((height - (3 * height + 50) / 100 - 28))
next_x=$((width - 20 - column / 2))
paint_x=$((width - 20 - column + 24))
ready=false
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  if shoot; then
    colour="$(field "$(screen colour "$paint_x" "$next_y")" colour)"
    r=$((16#${colour:1:2})) g=$((16#${colour:3:2})) b=$((16#${colour:5:2}))
    if ((g > r + 60 && b > r + 60)); then ready=true; break; fi
  fi
  sleep 0.5
done
cp "$work/screen.ppm" "$work/self-check.ppm"
record "the self-check passes in the root (\"下一步\" ready)" "$ready"

# 4. The hand-off: the web app's page is painted (its heading's teal) and WebKit asked for it.
loaded=false
if $ready; then
  xdotool mousemove "$next_x" "$next_y" click 1
  deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    if shoot && (($(field "$(screen count 5eead4)" count) > 2000)) &&
       grep -q '"user-agent":"[^"]*AppleWebKit' "$work/web-app.log" 2>/dev/null; then
      loaded=true
      break
    fi
    sleep 0.5
  done
  cp "$work/screen.ppm" "$work/web-app.ppm"
fi
record "the web app loads after \"下一步\"" "$loaded"
end_group "$group"
record "where no user namespace can be made the console says its web processes are not sandboxed" \
  "$(grep -q '^web processes: not sandboxed: ' "$work/console.log" && echo true || echo false)"

for shot in boot-with-fonts boot-without-font self-check web-app; do
  [[ -f "$work/$shot.ppm" ]] && convert "$work/$shot.ppm" "$shots/$shot.png" 2>/dev/null
done
cp "$work/console.log" "$shots/console.log" 2>/dev/null
! grep -q '^FAIL' "$results"
