#!/usr/bin/env bash
# The PDF reader on a 200,000-page text PDF against Poppler's own text of the same file, both as
# processes, in turn: the reader program as the PDF handler runs it (the whole text, up to the
# handler's 64 MiB), and `poppler_text` (bench/files/poppler_text.cpp). Given a second build
# folder, its reader runs in turn with them (the build before a change).
#   bench/files/pdf_vs_poppler.sh [BUILD_DIR] [RUNS] [OTHER_BUILD_DIR]
# The PDF (about 97 MB) is made once under $SOLVAREN_BENCH_DIR (default /tmp/solvaren-pdf-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
reader="$build/src/files/solvaren-pdf-text"
poppler="$build/bench/files/poppler_text"
for p in "$reader" "$poppler"; do
  [[ -x $p ]] || { echo "missing $p (build the targets solvaren_pdf_text poppler_text)" >&2; exit 2; }
done
dir=${SOLVAREN_BENCH_DIR:-/tmp/solvaren-pdf-bench}
mkdir -p "$dir"
pdf=$(python3 "$here/make_text_pdf.py" "$dir/pages-200000.pdf" 200000)
cmds=("$reader $pdf 67108864")
if [[ $# -ge 3 ]]; then cmds+=("$(cd "$3" && pwd)/src/files/solvaren-pdf-text $pdf 67108864"); fi
cmds+=("$poppler $pdf")
python3 "$here/../side_by_side.py" -n "$runs" --label "PDF text, 200,000 pages" "${cmds[@]}"
