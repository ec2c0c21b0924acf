/*
 * Draws tile memory on a canvas as coloured address ranges, one row per lane of a tile. The script
 * lays out its rows from the lane counts in the page data alone, so the page has its full height
 * before any chunk arrives. Drawing visits only the visible rows, paints a grey bar where a chunk
 * is absent, requests that chunk and draws again once it has loaded. Zoom, filter, row height and
 * the reuse switch change shared script variables and then redraw; the last two also rebuild the
 * row layout first.
 */
#pragma once
// The placement profile page: one self-contained document whose script
// element "data" receives the page data in place of the marker.
#include <string_view>

namespace zaz_ozazoda::place::profile {

// Must match the text in the template below exactly, because write_html searches for it and treats
// a miss as a broken invariant. Only the first occurrence is replaced, so the marker must not
// appear earlier in the page, for example in the title: the data would go there and the script
// would fail to parse its own element. It stands without quotes, since the inserted text is a
// whole JSON document and not a string.
inline constexpr std::string_view kPageMarker = "__PROFILE_JSON__";

// Bound to profile.cpp by key names, kind names (they pick the colours) and the lifetime value
// 4294967295. Chunks go by position in the tile list, not by logical number: with 16 per chunk,
// position 35 is entry 3 of tiles-2.json. At most 4 fetches run at once and 8 chunks are kept;
// using one moves it to the back of the map, so the least recently used goes first. After a failed
// fetch, drawing requests nothing until Retry is pressed. The closing delimiter of the raw string
// must not occur inside the page.
inline constexpr std::string_view kPageTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>IPU memory placement</title>
<style>
body{font:13px system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{padding:8px 12px;background:#fff;border-bottom:1px solid #ddd}
#controls{padding:6px 12px;display:flex;flex-wrap:wrap;gap:8px;align-items:center;background:#fff;border-bottom:1px solid #ddd}
#legend{padding:4px 12px;display:flex;gap:14px}
.swatch{display:inline-block;width:12px;height:12px;border:1px solid #999;vertical-align:middle;margin-right:4px}
#main{display:flex}
#mapwrap{flex:1;overflow:auto;height:calc(100vh - 170px);position:relative}
#ruler{display:block;background:#fff}
#detail{width:320px;padding:8px;border-left:1px solid #ddd;background:#fff;white-space:pre-wrap;overflow:auto;height:calc(100vh - 170px)}
#tip{position:fixed;pointer-events:none;background:#fffbe6;border:1px solid #caa;padding:4px 6px;display:none;white-space:pre-wrap;max-width:360px}
</style>
</head>
<body>
<header><b>IPU memory placement</b> <span id="summary"></span> <span id="status"></span> <button id="retry" hidden>Retry</button></header>
<div id="controls">
Tile <input id="tile" size="5"><button id="tilego">Go</button>
Address <input id="addr" size="9" placeholder="0x..."><button id="addrgo">Go</button>
<button id="zin">Zoom in</button><button id="zout">Zoom out</button><button id="fit">Fit</button>
<span id="bpp"></span>
Row height <select id="rowh"><option>12</option><option selected>16</option><option>24</option></select>
<label><input type="checkbox" id="reused" checked> Reused allocations</label>
Filter <input id="filter" size="14"><button id="reset">Reset</button>
</div>
<div id="legend"></div>
<canvas id="ruler" height="22"></canvas>
<div id="main"><div id="mapwrap"><canvas id="map"></canvas></div><div id="detail">Click an entry to pin it.</div></div>
<div id="tip"></div>
<script type="application/json" id="data">__PROFILE_JSON__</script>
<script>
(function(){
const D=JSON.parse(document.getElementById('data').textContent);
const COLORS={support:'#6675b5',parameter:'#17854c',activation:'#cf3f4a',scratch:'#c58b24',padding:'#ffffff'};
const LEGEND=[['#6675b5','Support reservation'],['#17854c','Parameters'],['#cf3f4a','Activations'],['#c58b24','Scratch'],['hatch','Padding / tail'],['#ffffff','Empty']];
const LAST=4294967295,GAP=5,LABELW=90,MAXREQ=4,KEEP=8;
const chunks=new Map(),pending=new Set();let failed=null;
let view={lo:D.start,hi:D.end},history=[],rowH=16,showReused=true,filter='',selected=null,pinned=false;
const hex=v=>'0x'+v.toString(16);
const el=id=>document.getElementById(id);
let allocs=0,reused=0;for(const t of D.tiles){allocs+=t.allocation_count;reused+=t.reused_count;}
el('summary').textContent=D.tiles.length+' tiles · '+allocs+' allocations and reservations · '+reused+' reused placements · '+hex(D.start)+'–'+hex(D.end);
el('legend').innerHTML=LEGEND.map(([c,n])=>'<span><span class="swatch" style="background:'+(c==='hatch'?'repeating-linear-gradient(45deg,#fff 0 3px,#999 3px 4px)':c)+'"></span>'+n+'</span>').join('');
function lanes(t){return showReused?t.lane_count:1;}
function layout(){const rows=[];let y=0;D.tiles.forEach((t,i)=>{for(let l=0;l<lanes(t);l++){rows.push({tile:i,lane:l,y});y+=rowH;}y+=GAP;});return {rows,height:y};}
let L=layout();
const map=el('map'),ruler=el('ruler'),wrap=el('mapwrap');
function width(){return Math.max(200,wrap.clientWidth-LABELW-4);}
function xOf(a){return LABELW+(a-view.lo)/(view.hi-view.lo)*width();}
function aOf(x){return view.lo+(x-LABELW)/width()*(view.hi-view.lo);}
function chunkOf(i){return Math.floor(i/D.chunk_size);}
function touch(k){const c=chunks.get(k);chunks.delete(k);chunks.set(k,c);}
function request(k){
  if(chunks.has(k)){touch(k);return;}
  if(pending.has(k)||pending.size>=MAXREQ)return;
  pending.add(k);el('status').textContent='loading…';
  fetch(D.directory+'/tiles-'+k+'.json').then(r=>{if(!r.ok)throw new Error(r.status);return r.json();}).then(j=>{
    pending.delete(k);chunks.set(k,j);while(chunks.size>KEEP)chunks.delete(chunks.keys().next().value);
    el('status').textContent='';draw();
  }).catch(e=>{pending.delete(k);failed=k;
    el('status').textContent=location.protocol==='file:'?'Cannot load chunks from a local file: serve this folder through a local web server.':'Failed to load tiles-'+k+'.json ('+e.message+')';
    el('retry').hidden=false;});
}
el('retry').onclick=()=>{el('retry').hidden=true;failed=null;draw();};
function visibleRows(){const top=wrap.scrollTop,bot=top+wrap.clientHeight;return L.rows.filter(r=>r.y+rowH>=top&&r.y<=bot);}
function hatch(ctx){const p=document.createElement('canvas');p.width=p.height=6;const c=p.getContext('2d');c.strokeStyle='#999';c.beginPath();c.moveTo(0,6);c.lineTo(6,0);c.stroke();return ctx.createPattern(p,'repeat');}
function entriesOf(tile,lane){const c=chunks.get(chunkOf(tile));if(!c)return null;const t=c[tile%D.chunk_size];return t&&t[lane]||[];}
function draw(){
  map.width=LABELW+width();map.height=L.height;
  const ctx=map.getContext('2d');const pat=hatch(ctx);
  ctx.font='11px sans-serif';
  const want=new Set();
  for(const r of visibleRows()){
    const t=D.tiles[r.tile];
    ctx.fillStyle='#333';ctx.fillText(r.lane===0?'L'+t.logical+' P'+t.physical:'↳ reuse '+r.lane,2,r.y+rowH-4);
    const es=entriesOf(r.tile,r.lane);
    if(es===null){want.add(chunkOf(r.tile));ctx.fillStyle='#eee';ctx.fillRect(LABELW,r.y,width(),rowH-1);continue;}
    for(const e of es){
      if(e.end<=view.lo||e.start>=view.hi)continue;
      const x0=xOf(Math.max(e.start,view.lo)),x1=xOf(Math.min(e.end,view.hi)),xp=xOf(Math.min(Math.max(e.payload_end,view.lo),view.hi));
      const dim=filter&&!D.labels[e.label].toLowerCase().includes(filter);
      ctx.globalAlpha=dim?0.2:1;
      ctx.fillStyle=COLORS[e.kind]||'#999';ctx.fillRect(x0,r.y,Math.max(1,xp-x0),rowH-1);
      if(e.kind==='padding'||x1>xp){ctx.fillStyle=pat;ctx.fillRect(e.kind==='padding'?x0:xp,r.y,Math.max(1,x1-(e.kind==='padding'?x0:xp)),rowH-1);}
      if(selected&&selected.e===e){ctx.strokeStyle='#000';ctx.strokeRect(x0,r.y,Math.max(1,x1-x0),rowH-1);}
    }
  }
  ctx.globalAlpha=1;ctx.setLineDash([4,4]);ctx.strokeStyle='#555';
  for(const b of D.region_boundaries.concat([D.end])){if(b>=view.lo&&b<=view.hi){const x=xOf(b);ctx.beginPath();ctx.moveTo(x,0);ctx.lineTo(x,L.height);ctx.stroke();}}
  ctx.setLineDash([]);
  if(failed===null)for(const k of want)request(k);
  drawRuler();
  el('bpp').textContent=((view.hi-view.lo)/width()).toFixed(1)+' bytes/px';
}
function drawRuler(){
  ruler.width=LABELW+width();const c=ruler.getContext('2d');c.font='10px sans-serif';c.fillStyle='#333';
  const step=Math.pow(2,Math.ceil(Math.log2((view.hi-view.lo)/8)));
  for(let a=Math.ceil(view.lo/step)*step;a<=view.hi;a+=step){const x=xOf(a);c.fillRect(x,12,1,10);c.fillText(hex(a),x+2,10);}
}
function hit(ev){
  const rect=map.getBoundingClientRect(),x=ev.clientX-rect.left,y=ev.clientY-rect.top;
  const r=L.rows.find(r=>y>=r.y&&y<r.y+rowH);if(!r||x<LABELW)return null;
  const a=aOf(x),es=entriesOf(r.tile,r.lane)||[];const e=es.find(e=>a>=e.start&&a<e.end);return e?{e,r}:null;
}
function lifetime(e){
  if(e.first===LAST)return 'host output exchange';
  if(e.last===LAST)return e.first===0?'whole program':e.first+' – host output exchange';
  return e.first+'–'+e.last+' (allocator events, inclusive)';
}
function describe(h){
  const e=h.e,t=D.tiles[h.r.tile];const payload=e.payload_end-e.start,tail=e.end-e.payload_end;
  return D.labels[e.label]+'\nTile L'+t.logical+' P'+t.physical+', row '+h.r.lane+'\n'+hex(e.start)+'–'+hex(e.end)+' (end exclusive), '+(e.end-e.start)+' bytes\n'+
    e.kind+', '+(e.kind==='support'?'reserved capacity ':'payload ')+payload+' bytes, tail/padding '+tail+' bytes\nLifetime: '+lifetime(e)+
    (e.shards.length?'\n'+(e.shards.length===1?'Shard ':'Shard aliases ')+e.shards.join(', '):'');
}
const tip=el('tip');let drag=null;
map.addEventListener('mousemove',ev=>{
  if(drag){return;}
  const h=hit(ev);if(!h){tip.style.display='none';return;}
  tip.textContent=describe(h);tip.style.display='block';tip.style.left=(ev.clientX+12)+'px';tip.style.top=(ev.clientY+12)+'px';
  if(!pinned)el('detail').textContent=describe(h);
});
map.addEventListener('mouseleave',()=>{tip.style.display='none';});
function zoomTo(lo,hi){if(hi-lo<16)return;history.push(view);view={lo:Math.max(D.start,lo),hi:Math.min(D.end,hi)};draw();}
for(const c of [map,ruler]){
  c.addEventListener('mousedown',ev=>{if(ev.button===0)drag={x:ev.clientX,a:aOf(ev.clientX-c.getBoundingClientRect().left)};});
  c.addEventListener('mouseup',ev=>{if(!drag)return;const d=drag;drag=null;
    if(Math.abs(ev.clientX-d.x)>4){const b=aOf(ev.clientX-c.getBoundingClientRect().left);zoomTo(Math.min(d.a,b),Math.max(d.a,b));}
    else if(c===map){const h=hit(ev);selected=h;pinned=!!h;el('detail').textContent=h?describe(h):'Click an entry to pin it.';draw();}});
  c.addEventListener('contextmenu',ev=>{ev.preventDefault();if(history.length){view=history.pop();draw();}});
  c.addEventListener('wheel',ev=>{if(!ev.shiftKey)return;ev.preventDefault();const a=aOf(ev.clientX-c.getBoundingClientRect().left);
    const f=ev.deltaY>0?1.25:0.8;zoomTo(a-(a-view.lo)*f,a+(view.hi-a)*f);},{passive:false});
}
document.addEventListener('keydown',ev=>{if(ev.key==='Escape'){selected=null;pinned=false;el('detail').textContent='Click an entry to pin it.';draw();}});
wrap.addEventListener('scroll',draw);window.addEventListener('resize',draw);
el('zin').onclick=()=>{const m=(view.lo+view.hi)/2,h=(view.hi-view.lo)/4;zoomTo(m-h,m+h);};
el('zout').onclick=()=>{const m=(view.lo+view.hi)/2,h=(view.hi-view.lo);zoomTo(m-h,m+h);};
el('fit').onclick=()=>{history.push(view);view={lo:D.start,hi:D.end};draw();};
el('rowh').onchange=ev=>{rowH=+ev.target.value;L=layout();draw();};
el('reused').onchange=ev=>{showReused=ev.target.checked;L=layout();draw();};
el('filter').oninput=ev=>{filter=ev.target.value.toLowerCase();draw();};
el('reset').onclick=()=>{view={lo:D.start,hi:D.end};history=[];filter='';el('filter').value='';selected=null;pinned=false;draw();};
el('tilego').onclick=()=>{const n=+el('tile').value;const i=D.tiles.findIndex(t=>t.logical===n);const r=L.rows.find(r=>r.tile===i);if(r)wrap.scrollTop=r.y;};
el('addrgo').onclick=()=>{const a=parseInt(el('addr').value);if(isNaN(a))return;const h=(view.hi-view.lo)/2;zoomTo(a-h,a+h);};
draw();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace zaz_ozazoda::place::profile
