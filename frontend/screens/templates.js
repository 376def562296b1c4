// The presentation templates: the Templates tab of the settings (the catalogue by category, with
// favourites ticked and saved through the program) and the completions after "/ppt-auto ".
// The catalogue and the favourites are known from the first opening of the tab on.
import { dom, el, keyRow } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide } from '../core/events.js';

const known = { catalogue: [], favourites: [] };

// ---- thumbnails ----
// The page has no way to the download server of its own: the program fetches a template's
// picture (and keeps it with its other downloads) and answers with a data URL, or with an empty
// text when the template has none. The answers are kept for the page's life, so a category opened
// again asks nothing; a failed call is forgotten and asked again next time.
const thumbs = new Map();  // key → promise of the data URL ('' for none)

function thumbnail(key) {
  let p = thumbs.get(key);
  if (!p) {
    p = call('GetTemplateThumbnail', key).then((url) => {
      const u = typeof url === 'string' ? url : '';
      return u.startsWith('data:image/') ? u : '';
    });
    p.catch(() => { if (thumbs.get(key) === p) thumbs.delete(key); });
    thumbs.set(key, p);
  }
  return p;
}

// Shows the template's picture in its card's picture box once known; the box keeps its
// placeholder when there is none.
function fillThumbnail(box, key) {
  if (box.dataset.asked) return;
  box.dataset.asked = '1';
  thumbnail(key).then((url) => {
    if (!url) return;
    const img = document.createElement('img');
    img.alt = '';
    img.addEventListener('load', () => box.classList.remove('placeholder'));
    img.addEventListener('error', () => img.remove());
    img.src = url;
    box.replaceChildren(img);
  }, () => { delete box.dataset.asked; });
}

const favoriteTemplateKeys = () => known.favourites.slice();


// Fills container with the Templates tab; run each time the tab is opened.
async function mountTemplatesTab(container) {
  const intro = el('div', 'templates-intro',
    'Select your favorite templates. /ppt-auto will prefer these when generating presentations.');
  const body = el('div', 'templates-body muted', 'Loading templates...');
  container.replaceChildren(intro, body);
  let catalogue;
  let favourites;
  try {
    [catalogue, favourites] = await Promise.all([call('GetPptTemplates'), call('GetFavoriteTemplates')]);
  } catch (e) {
    body.className = 'templates-body preview-error';
    body.textContent = 'Failed: ' + e;
    return;
  }
  known.catalogue = Array.isArray(catalogue) ? catalogue : [];
  known.favourites = Array.isArray(favourites) ? favourites.map(String) : [];
  drawTemplates(body);
}

function countText() {
  return known.catalogue.length + ' templates, ' + known.favourites.length + ' selected';
}

function drawTemplates(body) {
  body.className = 'templates-body';
  const count = el('div', 'templates-count', countText());
  const groups = new Map();
  for (const t of known.catalogue) {
    const cat = String(t.category || '') || 'General';
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat).push(t);
  }
  const nodes = [count];
  for (const cat of [...groups.keys()].sort()) {
    const list = groups.get(cat);
    const header = keyRow(el('div', 'template-cat-header'));
    const grid = el('div', 'template-grid hidden');
    const headerText = () => {
      const n = list.filter((t) => known.favourites.includes(t.key)).length;
      return cat + ' (' + list.length + ')' + (n ? ' — ' + n + ' selected' : '');
    };
    header.textContent = headerText();
    header.addEventListener('click', () => {
      grid.classList.toggle('hidden');
      if (!grid.classList.contains('hidden')) {
        grid.querySelectorAll('.template-card').forEach((card) => fillThumbnail(card.querySelector('.template-thumb'), card.dataset.key));
      }
    });
    for (const t of list) grid.appendChild(templateCard(t, () => {
      header.textContent = headerText();
      count.textContent = countText();
    }));
    nodes.push(header, grid);
  }
  body.replaceChildren(...nodes);
}

// The line of the Templates tab that says a choice of favourites was not saved ('' takes it away).
function saveSaid(card, text) {
  const body = card.closest('.templates-body');
  if (!body) return;
  let line = body.querySelector(':scope > .save-error');
  if (!text) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = el('div', 'save-error error-text');
    body.prepend(line);
  }
  line.textContent = text;
}

function templateCard(t, changed) {
  const card = el('label', 'template-card');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = known.favourites.includes(t.key);
  card.classList.toggle('selected', box.checked);
  // The picture is asked for when the card's category is opened.
  const thumb = el('div', 'template-thumb placeholder');
  card.append(box, thumb, el('div', 'template-name', String(t.name)), el('div', 'template-slides', t.slides + ' slides'));
  card.dataset.key = String(t.key);
  box.addEventListener('change', async () => {
    const before = known.favourites.slice();
    if (box.checked) {
      if (!known.favourites.includes(t.key)) known.favourites.push(t.key);
    } else {
      known.favourites = known.favourites.filter((k) => k !== t.key);
    }
    card.classList.toggle('selected', box.checked);
    changed();
    try {
      await call('SetFavoriteTemplates', known.favourites.slice());
      saveSaid(card, '');
    } catch (e) {
      // Not saved: the favourites stay as the program holds them, and the card says why.
      known.favourites = before;
      box.checked = before.includes(t.key);
      card.classList.toggle('selected', box.checked);
      changed();
      saveSaid(card, 'Not saved: ' + e);
    }
  });
  return card;
}

// ---- completions after "/ppt-auto " ----

const COMMAND_AND_SPACE = /^\/ppt[- ]?auto\s/i;
let list = null;

function completionList() {
  if (!list) {
    list = el('div', 'template-complete hidden');
    document.getElementById('input-bar').appendChild(list);
  }
  return list;
}

function hideTemplateCompletions() {
  if (list) {
    list.classList.add('hidden');
    list.replaceChildren();
  }
}

// True when the completions take the composer's text (the skill dropdown then stays hidden).
function templateInput(text) {
  const m = COMMAND_AND_SPACE.exec(text);
  if (!m || known.favourites.length === 0) {
    hideTemplateCompletions();
    return false;
  }
  const rest = text.slice(m[0].length);
  if (rest.includes('--template')) {
    hideTemplateCompletions();
    return true;
  }
  const query = rest.trim();
  const q = query.toLowerCase();
  const candidates = known.catalogue.filter((t) => known.favourites.includes(t.key) &&
    (!query || String(t.name).toLowerCase().includes(q) || String(t.key).includes(q))).slice(0, 8);
  const box = completionList();
  if (candidates.length === 0) {
    hideTemplateCompletions();
    return true;
  }
  box.replaceChildren(...candidates.map((t) => {
    const row = el('div', 'template-option');
    row.dataset.key = String(t.key);
    row.append(el('span', 'template-option-name', String(t.name)), el('span', 'template-option-cat', String(t.category || '')));
    row.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      dom.composer.value = '/ppt-auto --template ' + t.key + ' ';
      hideTemplateCompletions();
      dom.composer.focus();
    });
    return row;
  }));
  box.classList.remove('hidden');
  return true;
}

provide('templateInput', templateInput);
provide('favoriteTemplateKeys', favoriteTemplateKeys);
provide('mountTemplatesTab', mountTemplatesTab);
