#!/bin/sh
# make-root-bitmap.sh: draws console-not-running.xbm, the picture the kiosk session tiles over
# the root window (openbox-autostart), which a technician sees whenever no console window
# covers it: one note per 1080 px wide row, the portrait screen's width. Run again after changing
# the text; needs ImageMagick and the DejaVu fonts.
set -eu
cd "$(dirname "$0")"
convert -background white -fill black -font DejaVu-Sans -pointsize 18 -bordercolor white -border 28x22 \
  label:'Nimbra Device Console is not running.
Unless it was stopped for maintenance, it starts again by itself within a minute.
Details, as one line: sudo journalctl _SYSTEMD_USER_UNIT=nimbra-device-console.service
+ USER_UNIT=nimbra-device-console.service -b' \
  -gravity center -extent 1080x240 -monochrome console-not-running.xbm
# ImageMagick names the C arrays after the file; keep the name xsetroot and people expect.
sed -i 's/console-not-running_/console_not_running_/g' console-not-running.xbm
