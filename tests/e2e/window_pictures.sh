#!/bin/sh
# Pictures in the real window's preview, under a display (run it inside xvfb-run): a picture past
# the panel's bounds (50 MB, one byte past 20 MB, a PNG or a small JPEG whose header names
# hundreds of millions of pixels) is refused in words ("Image error: ..."), quickly and without the
# window taking the memory such a picture would need; a small JPEG is shown.
#   sh window_pictures.sh <solvaren-window-check> <fake-gateway>
# Exit status 0 when every check passes.
set -u
check_bin=$1
gateway_bin=$2

. "$(dirname "$0")/window_lib.sh"

# The loopback gateway only answers the program's own requests here.
cat >"$h/gateway.json" <<'G'
{"api_key": "sk-pictures", "default": {"events": [{"text": "Unused."}, {"finish": "stop"}, {"done": true}]}}
G
start_gateway "$h/gateway.json"
mkdir -p "$h/.solvaren"
printf 'cloud:\n  endpoint: %s/api\n  api_key: sk-pictures\n' "$origin" >"$h/.solvaren/config.yaml"
chmod 600 "$h/.solvaren/config.yaml"

# The pictures, written into the project's folder once the window has made it.
pictures() { # pictures FOLDER
  python3 - "$1" <<'P'
import struct, sys
folder = sys.argv[1]
def png(w, h):
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", w, h) + b"\x08\x06\0\0\0"
def sized(name, head, size):
    with open(folder + "/" + name, "wb") as f:
        f.write(head)
        f.truncate(size)
sized("fifty.png", png(4000, 3000), 50_000_000)
sized("one-more.png", png(100, 100), 20_971_521)
sized("huge-header.png", png(60000, 60000), 29)
# A complete 16 x 16 red JPEG; its frame header (after ffc00011 08) names its height and width.
small = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb0043000302020202020302020203030303040604040404040806"
    "06050609080a0a090809090a0c0f0c0a0b0e0b09090d110d0e0f101011100a0c12131210130f101010ffdb0043010303"
    "0304030408040408100b090b101010101010101010101010101010101010101010101010101010101010101010101010"
    "1010101010101010101010101010ffc00011080010001003011100021101031101ffc400150001010000000000000000"
    "0000000000000008ffc40014100100000000000000000000000000000000ffc400160101010100000000000000000000"
    "000000000709ffc40014110100000000000000000000000000000000ffda000c03010002110311003f009d10c6a98000"
    "0fffd9")
open(folder + "/small.jpg", "wb").write(small)
at = small.index(b"\xff\xc0\x00\x11\x08") + 5
open(folder + "/bomb.jpg", "wb").write(small[:at] + struct.pack(">HH", 20000, 20000) + small[at + 4:])
P
}

# The preview's text once the named file was opened (the open must end well within the step).
preview="const shown = async (name) => {
  await Promise.race([window.solvarenPage.openPreview(name, name), new Promise((r) => setTimeout(r, 20000))]);
  const c = document.getElementById('preview-content');
  return (c.textContent.trim() + (c.querySelector('img') ? ' [img ' + c.querySelector('img').naturalWidth + ']' : '')).trim();
};"
refused() { # refused FILE TEXT
  printf '%s\n%s\n' --wait "$1 is refused in words"
  printf '%s' "$preview const t = await shown('$1'); return t === 'Image error: image too large to preview: $2' || t" | tr '\n' ' '
  printf '\n'
}

set -- --home "$h" \
  --run "await window.desktop.App.CreateProject('Pictures');
         const p = (await window.desktop.App.ListProjects()).find((x) => x.name === 'Pictures');
         await window.desktop.App.SelectProject(p.id);
         await window.solvarenPage.loadProjects();
         return 'FOLDER=' + p.path;" \
  --wait-file "$h/pictures-written"
while IFS= read -r line; do set -- "$@" "$line"; done <<EOF2
$(refused fifty.png '50000000 bytes (at most 20971520)')
$(refused one-more.png '20971521 bytes (at most 20971520)')
$(refused huge-header.png '60000 x 60000 pixels (at most 50000000)')
$(refused bomb.jpg '20000 x 20000 pixels (at most 50000000)')
EOF2
set -- "$@" \
  --run "return 'pictures-refused';" \
  --wait "a small JPEG is shown" "$preview const t = await shown('small.jpg'); return t === '[img 16]' || t"

"$check_bin" "$@" >"$h/window.log" 2>&1 &
win_pid=$!
i=0
folder=
while [ $i -lt 600 ] && [ -z "$folder" ] && ! grep -q '^FAIL' "$h/window.log"; do
  folder=$(sed -n 's/.*run → "FOLDER=\(.*\)"$/\1/p' "$h/window.log")
  [ -z "$folder" ] && sleep 0.1
  i=$((i + 1))
done
if [ -n "$folder" ] && pictures "$folder"; then
  : >"$h/pictures-written"
else
  fail "the pictures were written into the project's folder"
fi

# The window's processes' resident memory (KB) once every picture was refused: far below what
# the 20,000 × 20,000 one would take drawn (1.6 GB).
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
i=0
while [ $i -lt 1800 ] && ! grep -q 'run → "pictures-refused"' "$h/window.log" && ! grep -q '^FAIL' "$h/window.log"; do
  sleep 0.1
  i=$((i + 1))
done
if grep -q 'run → "pictures-refused"' "$h/window.log"; then
  kb=0
  for p in $(tree "$win_pid"); do kb=$((kb + $(ps -o rss= -p "$p" 2>/dev/null || echo 0))); done
  if [ "$kb" -lt 1000000 ]; then ok "the window's processes hold $((kb / 1024)) MB after the refused pictures"
  else fail "the window's processes hold $((kb / 1024)) MB after the refused pictures"; fi
fi

end_walk
