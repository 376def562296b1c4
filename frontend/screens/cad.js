// The CAD viewers of the preview panel: STL and OBJ models in an orbitable 3-D view (three.js
// with its STL and OBJ loaders) and DXF drawings as a flat drawing (dxf-parser). The libraries
// come from the program's cached-library method on first need and run as inline scripts.
import { el, base64Bytes } from '../core/page.js';
import { provide } from '../core/events.js';
import { call } from '../core/bridge.js';

const SETS = {
  '3d': {
    scripts: ['three.min.js', 'STLLoader.js', 'OBJLoader.js'],
    ready: () => !!(window.THREE && window.THREE.STLLoader && window.THREE.OBJLoader),
  },
  dxf: { scripts: ['dxf-parser.min.js'], ready: () => !!window.DxfParser },
};
const loading = {};

// Loads a set of scripts once per page (again only when its library is missing).
function loadCadScripts(set) {
  const s = SETS[set];
  if (s.ready()) return Promise.resolve();
  if (!loading[set]) {
    loading[set] = (async () => {
      for (const name of s.scripts) {
        const text = await call('GetCachedLib', name);
        const script = document.createElement('script');
        script.textContent = String(text);
        document.head.appendChild(script);
      }
      if (!s.ready()) throw new Error(s.scripts.join(', ') + ': the library did not load');
    })().finally(() => { delete loading[set]; });
  }
  return loading[set];
}

// ---- the 3-D view ----

let view = null;  // {frame, renderer, observer, release}

// Stops the 3-D view (also when the preview closes: nothing is drawn unseen).
function stop3D() {
  if (!view) return;
  cancelAnimationFrame(view.frame);
  if (view.observer) view.observer.disconnect();
  window.removeEventListener('mouseup', view.release);
  view.renderer.dispose();
  view = null;
}

function render3D(b64, ext, box) {
  stop3D();
  const THREE = window.THREE;
  const width = box.clientWidth || 500;
  const height = box.clientHeight || 400;
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0x1e1e2e);
  const camera = new THREE.PerspectiveCamera(50, width / height, 0.1, 10000);
  // The last picture drawn stays readable (it is drawn only when the view changes, see below).
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setSize(width, height);
  scene.add(new THREE.AmbientLight(0x404040, 2));
  const key = new THREE.DirectionalLight(0xffffff, 1.5);
  key.position.set(1, 2, 3);
  scene.add(key);
  const fill = new THREE.DirectionalLight(0x89b4fa, 0.8);
  fill.position.set(-2, -1, -1);
  scene.add(fill);
  scene.add(new THREE.GridHelper(200, 20, 0x45475a, 0x313244));

  const bytes = base64Bytes(b64);
  let model;
  if (ext === 'stl') {
    const geometry = new THREE.STLLoader().parse(bytes.buffer);
    model = new THREE.Mesh(geometry, new THREE.MeshPhongMaterial({
      color: 0x89b4fa, specular: 0x333333, shininess: 30, flatShading: false,
    }));
  } else {
    model = new THREE.OBJLoader().parse(new TextDecoder('utf-8').decode(bytes));
    model.traverse((child) => {
      if (child.isMesh) child.material = new THREE.MeshPhongMaterial({ color: 0xa6e3a1, specular: 0x333333, shininess: 30 });
    });
  }
  const bounds = new THREE.Box3().setFromObject(model);
  const centre = bounds.getCenter(new THREE.Vector3());
  const size = bounds.getSize(new THREE.Vector3());
  const largest = Math.max(size.x, size.y, size.z) || 1;
  const scale = 100 / largest;
  model.scale.setScalar(scale);
  model.position.copy(centre.multiplyScalar(-scale));
  scene.add(model);
  // The camera stands far enough that the model's bounding sphere fits the narrower of the two
  // view angles (a tall, narrow panel cuts the sides otherwise), with a small margin.
  const radius = (Math.hypot(size.x, size.y, size.z) * scale) / 2;
  const fitDistance = (aspect) => {
    const half = (camera.fov * Math.PI) / 360;
    const across = Math.atan(Math.tan(half) * aspect);
    return (radius / Math.sin(Math.min(half, across))) * 1.05;
  };
  camera.position.set(80, 60, 120).setLength(fitDistance(width / height));
  camera.lookAt(0, 0, 0);

  box.replaceChildren(renderer.domElement);
  renderer.domElement.classList.add('cad-canvas');
  box.dataset.modelSize = [size.x, size.y, size.z].map((v) => v * scale).map((v) => v.toFixed(3)).join(',');

  // Orbit around the origin.
  let turn = 0.5;
  let tilt = 0.5;
  let distance = camera.position.length();
  let zoomed = false;  // once the user zooms, a new size keeps the distance chosen
  let last = null;
  const release = () => { last = null; };
  // The scene is drawn when the view changes (a drag, the wheel, a new size), at most once per
  // frame, and not again while it stands still: with software GL every frame drawn costs whole
  // cores.
  const v = { frame: 0, renderer, observer: null, release };
  const draw = () => {
    v.frame = 0;
    renderer.render(scene, camera);
  };
  const redraw = () => {
    if (!v.frame) v.frame = requestAnimationFrame(draw);
  };
  const place = () => {
    camera.position.set(distance * Math.cos(tilt) * Math.sin(turn), distance * Math.sin(tilt),
      distance * Math.cos(tilt) * Math.cos(turn));
    camera.lookAt(0, 0, 0);
    redraw();
  };
  const canvas = renderer.domElement;
  canvas.addEventListener('mousedown', (ev) => { last = [ev.clientX, ev.clientY]; });
  window.addEventListener('mouseup', release);
  canvas.addEventListener('mousemove', (ev) => {
    if (!last) return;
    turn += (ev.clientX - last[0]) * 0.01;
    tilt = Math.max(-Math.PI / 2, Math.min(Math.PI / 2, tilt + (ev.clientY - last[1]) * 0.01));
    last = [ev.clientX, ev.clientY];
    place();
  });
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    zoomed = true;
    distance = Math.max(1, Math.min(5000, distance * (ev.deltaY > 0 ? 1.1 : 0.9)));
    camera.position.setLength(distance);
    redraw();
  }, { passive: false });

  view = v;
  if (window.ResizeObserver) {
    v.observer = new ResizeObserver(() => {
      const w = box.clientWidth;
      const h = box.clientHeight;
      if (!w || !h) return;
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
      if (!zoomed) {
        distance = fitDistance(w / h);
        camera.position.setLength(distance);
      }
      renderer.setSize(w, h);
      redraw();
    });
    v.observer.observe(box);
  }
  redraw();
}

// ---- the DXF drawing ----

const DXF_COLORS = { 1: '#ff0000', 2: '#ffff00', 3: '#00ff00', 4: '#00ffff', 5: '#0000ff', 6: '#ff00ff', 7: '#ffffff' };

function entityPoints(e) {
  const pts = [];
  for (const v of e.vertices || []) pts.push(v);
  for (const k of ['center', 'startPoint', 'endPoint']) if (e[k]) pts.push(e[k]);
  return pts.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y));
}

function renderDxf(b64, box) {
  const text = new TextDecoder('utf-8').decode(base64Bytes(b64));
  let dxf;
  try {
    const Parser = window.DxfParser.default || window.DxfParser;
    dxf = new Parser().parseSync(text);
  } catch (e) {
    box.replaceChildren(el('div', 'preview-error', 'DXF parse error: ' + String((e && e.message) || e)));
    return;
  }
  const entities = (dxf && dxf.entities) || [];
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const e of entities) {
    for (const p of entityPoints(e)) {
      minX = Math.min(minX, p.x);
      minY = Math.min(minY, p.y);
      maxX = Math.max(maxX, p.x);
      maxY = Math.max(maxY, p.y);
    }
  }
  if (minX === Infinity) {
    box.replaceChildren(el('div', 'muted', 'DXF has no drawable entities.'));
    return;
  }
  const width = box.clientWidth || 600;
  const height = box.clientHeight || 500;
  const canvas = document.createElement('canvas');
  canvas.className = 'dxf-canvas';
  canvas.width = width;
  canvas.height = height;
  box.replaceChildren(canvas);
  const dw = maxX - minX || 1;
  const dh = maxY - minY || 1;
  const scale = Math.min((width - 40) / dw, (height - 40) / dh);
  const cx = (minX + maxX) / 2;
  const cy = (minY + maxY) / 2;
  const X = (x) => width / 2 + (x - cx) * scale;
  const Y = (y) => height / 2 - (y - cy) * scale;  // y points up
  box.dataset.scale = String(scale);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#1e1e2e';
  ctx.fillRect(0, 0, width, height);
  ctx.lineWidth = 1;
  for (const e of entities) {
    ctx.strokeStyle = DXF_COLORS[e.colorIndex] || '#89b4fa';
    ctx.beginPath();
    const vs = e.vertices || [];
    switch (e.type) {
      case 'LINE':
        if (vs.length < 2) continue;
        ctx.moveTo(X(vs[0].x), Y(vs[0].y));
        ctx.lineTo(X(vs[1].x), Y(vs[1].y));
        break;
      case 'LWPOLYLINE':
      case 'POLYLINE':
        if (vs.length < 2) continue;
        ctx.moveTo(X(vs[0].x), Y(vs[0].y));
        for (const v of vs.slice(1)) ctx.lineTo(X(v.x), Y(v.y));
        if (e.shape) ctx.closePath();
        break;
      case 'CIRCLE':
        if (!e.center) continue;
        ctx.arc(X(e.center.x), Y(e.center.y), (e.radius || 0) * scale, 0, 2 * Math.PI);
        break;
      case 'ARC':
        // The parser gives the angles in radians; with y pointing up they turn the other way.
        if (!e.center) continue;
        ctx.arc(X(e.center.x), Y(e.center.y), (e.radius || 0) * scale, -(e.startAngle || 0), -(e.endAngle || 0), true);
        break;
      default:
        continue;
    }
    ctx.stroke();
  }
}

provide('loadCadScripts', loadCadScripts);
provide('render3D', render3D);
provide('renderDxf', renderDxf);
provide('stop3D', stop3D);
