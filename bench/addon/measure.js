'use strict';
// Paired rounds and the one table. A figure measures both sides once per
// round; each side returns an object of metrics (for example texts/s and the
// worst sink call of one burst), and every metric becomes one row:
// { section, path, ours, peer, unit, ratio, min, max, peerName }, where ours
// and peer are the medians of the sides, ratio = ours / peer is the median of
// the per-round ratios and min/max are the extremes of those ratios.

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function pairedRounds(figure, rounds) {
  if (figure.warmUp) await figure.warmUp();
  const samples = figure.metrics.map(() => ({ ours: [], peer: [], ratio: [] }));
  for (let round = 0; round < rounds; round++) {
    // Alternate who goes first, so drift within a round favours neither side.
    let ours;
    let peer;
    if (round % 2 === 0) {
      ours = await figure.ours();
      peer = await figure.peer();
    } else {
      peer = await figure.peer();
      ours = await figure.ours();
    }
    figure.metrics.forEach((metric, i) => {
      samples[i].ours.push(ours[metric.key]);
      samples[i].peer.push(peer[metric.key]);
      samples[i].ratio.push(ours[metric.key] / peer[metric.key]);
    });
  }
  return figure.metrics.map((metric, i) => ({
    section: figure.section,
    path: metric.path,
    ours: median(samples[i].ours),
    peer: median(samples[i].peer),
    unit: metric.unit,
    ratio: median(samples[i].ratio),
    min: Math.min(...samples[i].ratio),
    max: Math.max(...samples[i].ratio),
    peerName: figure.peerName,
  }));
}

function formatValue(value, unit) {
  if (!Number.isFinite(value)) return '—';
  const digits = Math.abs(value) >= 100 ? 0 : Math.abs(value) >= 10 ? 1 : 2;
  const text = value.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
  return `${text} ${unit}`;
}

function formatTable(rows) {
  const header = ['Section', 'Path', 'This project', 'Peer or limit', 'Peer', 'Ratio', 'Range'];
  const lines = rows.map((r) => [
    r.section,
    r.path,
    formatValue(r.ours, r.unit),
    formatValue(r.peer, r.unit),
    r.peerName,
    Number.isFinite(r.ratio) ? r.ratio.toFixed(2) : '—',
    Number.isFinite(r.min) && Number.isFinite(r.max) ? `${r.min.toFixed(2)}–${r.max.toFixed(2)}` : '',
  ]);
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const fmt = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |\n`;
  return fmt(header) + fmt(widths.map((w) => '-'.repeat(w))) + lines.map(fmt).join('') +
    'Ratio = ours / peer, median of the per-round ratios; Range = min–max of those ratios.\n';
}

module.exports = { median, pairedRounds, formatTable };
