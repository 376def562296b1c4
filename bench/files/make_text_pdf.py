#!/usr/bin/env python3
"""Makes, once, a text PDF of many pages for the PDF reader's benchmark: each page a few lines of
text in a standard font (nothing embedded), the pages in one flat tree, a classic cross-reference
table. Nothing of it is kept in the repository: it is made where asked and reused while its
marker says it is whole.

  bench/files/make_text_pdf.py FILE [PAGES]      (default 200,000 pages; prints FILE)
"""
import os
import sys

LINES = [
    "Relatorio de vendas, pagina {n}: as vendas subiram no trimestre.",
    "The quick brown fox jumps over the lazy dog, page {n}, line two.",
    "Zusammenfassung {n}: keine Auffaelligkeiten, alles im Rahmen.",
]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_text_pdf.py FILE [PAGES]")
    path = sys.argv[1]
    pages = int(sys.argv[2]) if len(sys.argv) == 3 else 200_000
    marker = f"{path}.pages-{pages}"
    if os.path.exists(path) and os.path.exists(marker):
        print(path)
        return
    tmp = path + ".tmp"
    offsets = []
    with open(tmp, "wb") as f:
        def obj(num, body):
            offsets.append((num, f.tell()))
            f.write(b"%d 0 obj\n" % num + body + b"\nendobj\n")

        f.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        # 1 catalog, 2 pages, 3 font; page k: 4 + 2k, its content 5 + 2k.
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        kids = b" ".join(b"%d 0 R" % (4 + 2 * k) for k in range(pages))
        obj(2, b"<< /Type /Pages /Count %d /Kids [" % pages + kids + b"] >>")
        obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
        for k in range(pages):
            text = b"BT /F1 11 Tf 72 740 Td 14 TL\n"
            for line in LINES:
                text += b"(" + line.format(n=k + 1).encode("latin-1") + b") '\n"
            text += b"ET"
            obj(4 + 2 * k, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                           b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * k))
            obj(5 + 2 * k, b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream")
        count = 4 + 2 * pages
        xref = f.tell()
        by_num = dict(offsets)
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % count)
        for num in range(1, count):
            f.write(b"%010d 00000 n \n" % by_num[num])
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref))
    os.replace(tmp, path)
    open(marker, "w").close()
    print(path)


if __name__ == "__main__":
    main()
