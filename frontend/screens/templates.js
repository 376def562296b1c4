// The presentation templates: the Templates tab of the settings (the catalogue by category, with
// favourites ticked and saved through the program) and the completions after "/ppt-auto ".
// The catalogue and the favourites are known from the first opening of the tab on.
import { dom, hooks, el } from '../core/page.js';
import { call } from '../core/bridge.js';

const known = { catalogue: [], favourites: [] };
const thumbBase = '/downloads/ppt-thumbs/';

export const favoriteTemplateKeys = () => known.favourites.slice();


// Fills container with the Templates tab; run each time the tab is opened.
export async function mountTemplatesTab(container) {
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
    const header = el('div', 'template-cat-header');
    const grid = el('div', 'template-grid hidden');
    const headerText = () => {
      const n = list.filter((t) => known.favourites.includes(t.key)).length;
      return cat + ' (' + list.length + ')' + (n ? ' — ' + n + ' selected' : '');
    };
    header.textContent = headerText();
    header.addEventListener('click', () => grid.classList.toggle('hidden'));
    for (const t of list) grid.appendChild(templateCard(t, () => {
      header.textContent = headerText();
      count.textContent = countText();
    }));
    nodes.push(header, grid);
  }
  body.replaceChildren(...nodes);
}

function templateCard(t, changed) {
  const card = el('label', 'template-card');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = known.favourites.includes(t.key);
  card.classList.toggle('selected', box.checked);
  const img = document.createElement('img');
  img.className = 'template-thumb';
  img.alt = '';
  img.addEventListener('error', () => img.classList.add('hidden'));
  img.src = thumbBase + encodeURIComponent(t.key) + '.png';
  card.append(box, img, el('div', 'template-name', String(t.name)), el('div', 'template-slides', t.slides + ' slides'));
  card.dataset.key = String(t.key);
  box.addEventListener('change', () => {
    if (box.checked) {
      if (!known.favourites.includes(t.key)) known.favourites.push(t.key);
    } else {
      known.favourites = known.favourites.filter((k) => k !== t.key);
    }
    card.classList.toggle('selected', box.checked);
    call('SetFavoriteTemplates', known.favourites.slice()).catch(() => {});
    changed();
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

export function hideTemplateCompletions() {
  if (list) {
    list.classList.add('hidden');
    list.replaceChildren();
  }
}

// True when the completions take the composer's text (the skill dropdown then stays hidden).
export function templateInput(text) {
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

hooks.templateInput = templateInput;
