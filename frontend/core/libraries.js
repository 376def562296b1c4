// The page's script libraries (mermaid, pdf.js, mammoth), loaded on first use.
//
// The libraries are page files like the rest, but parsing them all at start would hold the page
// back by several hundred milliseconds, while most sessions need none of them: each is added to
// the page when it is first needed. One promise per script: later callers share it, and a failed
// load is forgotten so that the next caller tries again.

const scriptLoads = new Map();

function loadScript(src) {
  let p = scriptLoads.get(src);
  if (p) return p;
  p = new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.async = true;
    s.onload = () => resolve();
    s.onerror = () => {
      s.remove();
      reject(new Error('could not load ' + src));
    };
    document.head.appendChild(s);
  });
  scriptLoads.set(src, p);
  p.catch(() => {
    if (scriptLoads.get(src) === p) scriptLoads.delete(src);
  });
  return p;
}

function setupMermaid(mermaid) {
  try {
    // Strict: diagram text comes from the model, and the page's methods can delete files. A
    // diagram that cannot be read fails with its error, drawing no error picture of its own: the
    // card shows the source's head and the full view the error's text.
    mermaid.initialize({ startOnLoad: false, theme: 'dark', securityLevel: 'strict', suppressErrorRendering: true });
  } catch (e) {
    console.error('mermaid: ' + e);
  }
}

// name → the script that defines it, the global it defines and what to do once it is there.
const LIBRARIES = {
  mermaid: { src: 'mermaid.min.js', global: 'mermaid', setup: setupMermaid },
  pdfjs: { src: 'pdf.min.js', global: 'pdfjsLib' },
  mammoth: { src: 'mammoth.browser.min.js', global: 'mammoth' },
};
const librarySetups = new Set();

// Resolves with the library's global object once its script has run (and, the first time, its
// setup); rejects when the script cannot be loaded or defines nothing.
export function loadLibrary(name) {
  const lib = LIBRARIES[name];
  if (!lib) return Promise.reject(new Error('unknown library: ' + name));
  return loadScript(lib.src).then(() => {
    const g = window[lib.global];
    if (!g) {
      scriptLoads.delete(lib.src);
      throw new Error(lib.src + ' defined no ' + lib.global);
    }
    if (lib.setup && !librarySetups.has(name)) {
      librarySetups.add(name);
      lib.setup(g);
    }
    return g;
  });
}

// The one way the page opens a PDF: with the embedded worker and without font code evaluation
// (PDF files come from the project and the web, and the page's methods can delete files). The
// library is loaded with the first PDF.
export function openPdfDocument(bytes) {
  return loadLibrary('pdfjs').then((pdfjsLib) => {
    pdfjsLib.GlobalWorkerOptions.workerSrc = '/pdf.worker.min.js';
    return pdfjsLib.getDocument({ data: bytes, isEvalSupported: false }).promise;
  }, () => Promise.reject('PDF.js not loaded.'));
}
