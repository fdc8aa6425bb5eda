// Run by the browser tests inside a copy of a report, after layout: looks for what a reader
// would see as broken and writes the findings into the DOM, where --dump-dom finds them:
//   <pre id="trv-layout">tables=N cut=K empty=E lopsided=L detail="..."</pre>
// - cut: a table wider than its wrapper (a scroll bar on screen, lost columns on paper) or a
//   cell reaching past its card's inner edge (clipped by the card);
// - empty: a card without text, chart, table or picture;
// - lopsided: a card of two side by side that holds neither chart nor table nor picture and is
//   under a third of its neighbour's height (an all but empty card beside a big one).
(function () {
  var tables = 0, cut = 0, empty = 0, lopsided = 0, detail = [];
  var heading = function (el) {
    var h = el.closest('.card') && el.closest('.card').querySelector('h3');
    var th = el.querySelector && el.querySelector('th');
    return (h ? h.textContent : '') + '|' + (th ? th.textContent : '');
  };
  document.querySelectorAll('table').forEach(function (t) {
    tables++;
    var wrap = t.parentElement;
    var card = t.closest('.card') || document.body;
    var style = getComputedStyle(card);
    var inner = card.getBoundingClientRect().right - parseFloat(style.borderRightWidth);
    var right = 0;
    t.querySelectorAll('th,td').forEach(function (c) { right = Math.max(right, c.getBoundingClientRect().right); });
    var over = wrap.scrollWidth - wrap.clientWidth;
    if (over > 1 || right > inner + 0.5) {
      cut++;
      detail.push('cut ' + heading(t) + ' over=' + over + ' right=' + right.toFixed(1) + ' card=' + inner.toFixed(1));
    }
  });
  var rich = function (c) { return c.querySelector('svg,table,img') !== null; };
  document.querySelectorAll('.card').forEach(function (c) {
    if (!rich(c) && c.textContent.trim() === '') {
      empty++;
      detail.push('empty card');
    }
  });
  document.querySelectorAll('.grid2').forEach(function (g) {
    var cards = Array.prototype.filter.call(g.children, function (c) { return c.classList.contains('card'); });
    if (cards.length !== 2) return;
    var top0 = cards[0].getBoundingClientRect().top, top1 = cards[1].getBoundingClientRect().top;
    if (Math.abs(top0 - top1) > 1) return;  // stacked (one column), not side by side
    for (var i = 0; i < 2; i++) {
      var me = cards[i], other = cards[1 - i];
      if (!rich(me) && me.getBoundingClientRect().height * 3 < other.getBoundingClientRect().height) {
        lopsided++;
        detail.push('lopsided ' + heading(me));
      }
    }
  });
  var out = document.createElement('pre');
  out.id = 'trv-layout';
  out.textContent = 'tables=' + tables + ' cut=' + cut + ' empty=' + empty + ' lopsided=' + lopsided + ' detail="' +
                    detail.join('; ').replace(/"/g, "'") + '"';
  document.body.appendChild(out);
})();
