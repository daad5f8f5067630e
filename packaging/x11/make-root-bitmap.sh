#!/bin/sh
# make-root-bitmap.sh: draws console-not-running.xbm, the picture the kiosk session tiles over
# the root window (openbox-autostart), which a technician sees whenever no console window
# covers it. Run again after changing the text; needs ImageMagick and the DejaVu fonts.
set -eu
cd "$(dirname "$0")"
convert -background white -fill black -font DejaVu-Sans -pointsize 18 -bordercolor white -border 28x22 \
  label:'Nimbra Device Console is not running.
It starts again by itself, at the latest within a minute.
Details: journalctl --user -u nimbra-device-console' \
  -monochrome console-not-running.xbm
# ImageMagick names the C arrays after the file; keep the name xsetroot and people expect.
sed -i 's/console-not-running_/console_not_running_/g' console-not-running.xbm
