// Run by the browser test inside a copy of a report, after layout: measures every chart text as
// rendered (its font size in the chart's drawing units times the chart's vertical scale on the
// page, and its bounding box) and writes the smallest into the DOM, where --dump-dom finds it:
//   <pre id="trv-measure">texts=N min_px=F min_box=F smallest="TEXT" chart=CLASS width=W</pre>
(function () {
  var n = 0, minPx = Infinity, minBox = Infinity, smallest = '', chart = '', width = 0;
  document.querySelectorAll('svg text').forEach(function (t) {
    var box = t.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) return;  // not rendered
    var m = t.getScreenCTM();
    if (!m) return;
    var px = parseFloat(getComputedStyle(t).fontSize) * Math.sqrt(m.c * m.c + m.d * m.d);
    n++;
    minBox = Math.min(minBox, box.height);
    if (px < minPx) {
      minPx = px;
      smallest = t.textContent;
      var svg = t.ownerSVGElement;
      chart = (svg.getAttribute('class') || 'svg') + ' ' + (svg.getAttribute('viewBox') || '');
      width = svg.getBoundingClientRect().width;
    }
  });
  var out = document.createElement('pre');
  out.id = 'trv-measure';
  out.textContent = 'texts=' + n + ' min_px=' + minPx.toFixed(2) + ' min_box=' + minBox.toFixed(2) + ' smallest="' +
                    smallest.replace(/"/g, "'") + '" chart=' + chart + ' width=' + width.toFixed(0) +
                    ' viewport=' + window.innerWidth;
  document.body.appendChild(out);
})();
