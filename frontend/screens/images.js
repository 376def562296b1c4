// The image block of a generated image: the picture fetched through the program, its prompt as
// caption, "Open" with the system's program and "Preview" in the preview panel.
import { state, el, imageMime } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask } from '../core/events.js';

function extOf(path) {
  const dot = String(path).lastIndexOf('.');
  return dot >= 0 ? String(path).slice(dot + 1).toLowerCase() : 'png';
}

// Fills block (a message block) with the image of record {file_path, prompt}.
function showGeneratedImage(block, record) {
  const path = String(record.file_path || '');
  const prompt = String(record.prompt || '');
  const content = block.querySelector('.content') || block;
  const holder = el('div', 'image-holder muted', 'Loading image...');
  const caption = el('div', 'caption', prompt);
  const open = el('button', 'tool-btn', 'Open');
  const preview = el('button', 'tool-btn', 'Preview');
  const buttons = el('div', 'image-buttons');
  buttons.append(open, preview);
  const wrap = el('div', 'image-block');
  wrap.append(holder, caption, buttons);
  content.replaceChildren(wrap);
  call('ReadImageBase64', path).then((b64) => {
    const src = 'data:' + imageMime(extOf(path)) + ';base64,' + b64;
    const img = document.createElement('img');
    img.alt = 'Generated Image';
    img.src = src;
    holder.className = 'image-holder';
    holder.replaceChildren(img);
    open.addEventListener('click', () => {
      call('OpenWithOS', path).catch((e) => ask('showError', 'Failed to open file: ' + e));
    });
    preview.addEventListener('click', () => {
      const big = document.createElement('img');
      big.className = 'preview-image full-width';
      big.alt = 'Generated Image';
      big.src = src;
      ask('showPreview', 'Generated Image', big);
      state.previewPath = path;
      state.previewContext = '[Generated image: ' + path + ']';
    });
  }, (e) => {
    holder.className = 'image-holder preview-error';
    holder.textContent = 'Failed to load: ' + e;
  });
  return block;
}

provide('showGeneratedImage', showGeneratedImage);
