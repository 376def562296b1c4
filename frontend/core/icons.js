// The file tree's icons: a short glyph or badge and a colour per entry; a folder is drawn as the
// folder picture of the page's buttons (folderGlyph), never as an emoji a font may not have.

const FOLDER = { badge: '', folder: true, color: 'var(--accent)' };
const OTHER = { badge: '○', color: 'var(--text-muted)' };

// Whole names (lower case) with a badge of their own.
const NAMES = {
  dockerfile: ['Dk', '#2496ed'],
  makefile: ['Mk', '#6d8086'],
  gnumakefile: ['Mk', '#6d8086'],
  '.gitignore': ['Gi', '#f14e32'],
  '.dockerignore': ['Dk', '#2496ed'],
  license: ['©', '#f9e2af'],
  licence: ['©', '#f9e2af'],
};
const README = ['i', '#89b4fa'];

// Extension (lower case) → [badge, colour].
const EXTENSIONS = {};
function add(exts, badge, color) {
  for (const e of exts.split(' ')) EXTENSIONS[e] = [badge, color];
}
add('pdf', 'PDF', '#e74c3c');
add('doc docx docm odt rtf', 'W', '#2b579a');
add('xls xlsx csv ods tsv', 'X', '#217346');
add('ppt pptx odp', 'P', '#d24726');
add('png jpg jpeg gif webp ico bmp', '▣', '#a6e3a1');
add('svg', '▣', '#fab387');
add('mp3 wav ogg flac', '♫', '#cba6f7');
add('mp4 avi mov mkv', '▶', '#f9e2af');
add('md markdown', 'M↓', '#89b4fa');
add('txt', 'Tx', '#a6adc8');
add('log', 'Lg', '#6c7086');
add('json', '{}', '#f9e2af');
add('yaml yml', 'Y', '#f38ba8');
add('toml', 'Tm', '#fab387');
add('xml', '<>', '#fab387');
add('ini', 'In', '#a6adc8');
add('env', 'En', '#f9e2af');
add('zip tar gz rar 7z', 'Z', '#bac2de');
add('go mod sum', 'Go', '#00add8');
add('js mjs cjs', 'JS', '#f7df1e');
add('jsx', 'Jx', '#61dafb');
add('ts', 'TS', '#3178c6');
add('tsx', 'Tx', '#3178c6');
add('vue', 'V', '#42b883');
add('svelte', 'Sv', '#ff3e00');
add('py pyw pyx', 'Py', '#3776ab');
add('ipynb', 'Nb', '#f37626');
add('rs', 'Rs', '#dea584');
add('c', 'C', '#a8b9cc');
add('h', 'H', '#a8b9cc');
add('cpp cc', 'C+', '#659ad2');
add('hpp', 'H+', '#659ad2');
add('java jar', 'Jv', '#e76f00');
add('kt kts', 'Kt', '#7f52ff');
add('cs', 'C#', '#68217a');
add('swift', 'Sw', '#f05138');
add('rb', 'Rb', '#cc342d');
add('php', 'Ph', '#777bb4');
add('lua', 'Lu', '#000080');
add('r', 'R', '#276dc3');
add('sh bash zsh fish', '$', '#a6e3a1');
add('bat', 'Bt', '#c1f12e');
add('ps1', 'PS', '#5391fe');
add('html htm', '<>', '#e34c26');
add('css', 'Cs', '#264de4');
add('scss', 'Sc', '#cf649a');
add('less', 'Ls', '#1d365d');
add('sql db sqlite', 'DB', '#f9e2af');
add('dockerfile', 'Dk', '#2496ed');
add('lock', 'Lk', '#6c7086');
add('gitignore', 'Gi', '#f14e32');
add('makefile', 'Mk', '#6d8086');

export function fileIcon(name, isDir) {
  if (isDir) return FOLDER;
  const lower = String(name).toLowerCase();
  let hit = NAMES[lower];
  if (!hit && lower.startsWith('readme')) hit = README;
  if (!hit) {
    const dot = lower.lastIndexOf('.');
    if (dot >= 0) hit = EXTENSIONS[lower.slice(dot + 1)];
  }
  return hit ? { badge: hit[0], color: hit[1] } : OTHER;
}

// The folder picture: lines in the text's colour (the .glyph style).
export function folderGlyph() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'glyph');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', 'M1.5 3h4.5l1.5 1.5h7v8.5h-13z');
  svg.appendChild(path);
  return svg;
}
