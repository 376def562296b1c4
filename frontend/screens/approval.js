// The approval dialog ("Approval Required"): asks the user to allow or refuse one tool call.
import { $, dom, state } from '../core/page.js';
import { escapeHidden } from '../core/hidden_chars.js';
import { call } from '../core/bridge.js';
import { provide } from '../core/events.js';

// Several calls of one batch may ask at once: each request waits in turn, so none is lost
// behind another and every one is answered from the page.
function showApproval() {
  const req = state.approvals[0];
  if (!req) {
    dom.approval.classList.add('hidden');
    return;
  }
  // Nothing in what is asked about hides: every hidden character is written out (the lines of
  // the description kept apart).
  $('approval-tool').textContent = 'Tool: ' + escapeHidden(req.tool);
  $('approval-description').textContent = escapeHidden(req.description, '\n');
  $('approval-risk').textContent = 'Risk: ' + escapeHidden(req.risk);
  dom.approval.classList.remove('hidden');
}

export function onApprovalRequest(req) {
  if (!req) return;
  const id = String(req.id || '');
  if (!id || state.approvals.some((a) => a.id === id)) return;
  state.approvals.push({ id, tool: String(req.tool || ''), description: String(req.description || ''),
    risk: String(req.risk || '') });
  if (state.approvals.length === 1) showApproval();
}

function answerApproval(approved) {
  const req = state.approvals.shift();
  showApproval();
  if (req) call('ApproveAction', req.id, approved).catch(() => {});
}

// A finished answer has no request left waiting (its run could not end before they were
// answered, or denied when its project was left): whatever is still queued is stale.
function dropApprovals() {
  state.approvals = [];
  showApproval();
}

$('approval-approve').addEventListener('click', () => answerApproval(true));
$('approval-deny').addEventListener('click', () => answerApproval(false));

provide('dropApprovals', dropApprovals);
