/*
 * Arranges, resizes, moves and draws the skin objects held by the group, the nine-part pattern and
 * the animation. Layout comes first: it turns percentages and relative offsets into pixels and
 * stores them in width and height. SetSize and MoveTo afterwards change rects alone, so the layout
 * size remains the base from which each later resize or tile is worked out. AddToRegion collects
 * the shapes of the children into one window region.
 */
#include "app/skin/CSkinGroup.h"

#include <QPainter>
#include <algorithm>
#include <list>

using skinvalues::kAfterPrevious;

namespace {
// A bare "CHILD" is refused, since the pattern and the animation need the part or frame name that
// follows it.
bool IsChildKey(const std::string& key) { return key.size() > 5 && key.compare(0, 5, "CHILD") == 0; }

// Extra space handed out by centre keys, visited in the order of a 17-bucket hash table.
std::vector<int> KeyOrder(const std::vector<int>& insertion) {
  // The order matters because SetSize gives the remainder to the first key. Keys 40, 300 and 45
  // fall into buckets 2, 1 and 2, and a later key goes to the front of its bucket, so they come
  // out as 300, 45, 40. Equal centres collapse into one key, which makes the children sharing it
  // grow together.
  std::vector<std::list<int>> buckets(17);
  for (int k : insertion) {
    auto& b = buckets[(static_cast<uint32_t>(k) >> 4) % 17];
    bool present = false;
    for (int v : b) present |= v == k;
    if (!present) b.push_front(k);
  }
  std::vector<int> out;
  for (auto& b : buckets) out.insert(out.end(), b.begin(), b.end());
  return out;
}
}  // namespace

BOOL CSkinGroup::SetProperty(const std::string& key, const std::string& value) {
  if (key == "STYLE") {
    if (skinvalues::HasStyleWord(value, "CASCADE")) flags |= skinvalues::CASCADE;
    if (skinvalues::HasStyleWord(value, "REGION_ONLY")) regionOnly = TRUE;
    return CSkinObj::SetProperty(key, value);
  }
  if (key.compare(0, 5, "CHILD") == 0) {
    int x = 0, y = 0;
    // A bare "CHILD" keeps the offset 0, 0. A value that yields no object is skipped, yet the key
    // still counts as handled.
    if (key.size() > 5) skinvalues::ParseChildPos(key.substr(5), x, y);
    if (CSkinObj* c = CreateChild(value)) {
      children.push_back(CSkinChildPos{c, x, y, FALSE});
      c->parent = this;
    }
    return TRUE;
  }
  if (key == "DEBUG" && skintext::Upper(value) == "CHILD") {
    // Reaches the children added so far; those named further down in the section are not marked.
    for (auto& r : children) r.child->debug = TRUE;
    return TRUE;
  }
  return CSkinObj::SetProperty(key, value);
}

BOOL CSkinGroup::Layout() {
  CSkinObj::Layout();
  for (auto& r : children) {
    // First pass: a negative offset counts from the far edge, so -30 in a group 200 wide becomes
    // 170, while the kAfterPrevious marker is left for the second pass. Children with a percentage
    // size wait too, because ResolveChildSize reads the offsets of their later siblings.
    r.laidOut = FALSE;
    if (r.x < 0 && r.x != kAfterPrevious) r.x += width;
    if (r.y < 0 && r.y != kAfterPrevious) r.y += height;
    if (r.child->width >= 0 && r.child->height >= 0) {
      if (!r.child->Layout()) return FALSE;
      r.laidOut = TRUE;
    }
  }
  RECT all{0, 0, 0, 0};
  bool any = false;
  for (size_t i = 0; i < children.size(); ++i) {
    auto& r = children[i];
    // Relies on list order: the previous child already has its final offset and size here. The
    // first child has no predecessor and starts at 0.
    if (r.x == kAfterPrevious) r.x = i ? children[i - 1].x + children[i - 1].child->width : 0;
    if (r.y == kAfterPrevious) r.y = i ? children[i - 1].y + children[i - 1].child->height : 0;
    if (!r.laidOut) {
      if (!r.child->Layout()) return FALSE;
      r.laidOut = TRUE;
    }
    r.child->MoveTo(r.x, r.y);
    const RECT& cr = r.child->rect;
    if (!any) {
      all = cr;
      any = true;
    } else {
      all.left = std::min(all.left, cr.left);
      all.top = std::min(all.top, cr.top);
      all.right = std::max(all.right, cr.right);
      all.bottom = std::max(all.bottom, cr.bottom);
    }
  }
  // Zero means that the group takes the extent of its children; a size given by the skin stays,
  // even when children reach beyond it.
  if (width == 0) width = all.right - all.left;
  if (height == 0) height = all.bottom - all.top;
  rect = RECT{0, 0, width, height};
  return TRUE;
}

// Negative sizes are percentages of the group, cut short by later siblings. In a group 200 wide,
// -100 at x 0 gives 200, but 150 if a later sibling stands at x 150. A sibling further right
// limits the width, otherwise one further down limits the height. Cascaded children may overlap,
// so nothing cuts them, and an unknown child gets the plain percentage.
void CSkinGroup::ResolveChildSize(CSkinObj* child, int size[2]) {
  long long wl = width, hl = height;
  int cx = 0, cy = 0;
  size_t at = children.size();
  for (size_t i = 0; i < children.size(); ++i)
    if (children[i].child == child) {
      at = i;
      break;
    }
  if (at < children.size()) {
    cx = children[at].x;
    cy = children[at].y;
    if (!(flags & skinvalues::CASCADE)) {
      for (size_t i = at + 1; i < children.size(); ++i) {
        const auto& r = children[i];
        if (r.x > cx) wl = std::min<long long>(wl, r.x);
        else if (r.y > cy) hl = std::min<long long>(hl, r.y);
      }
    }
  }
  if (size[0] < 0) size[0] = static_cast<int>(std::min<long long>(static_cast<long long>(size[0]) * width / -100, wl - cx));
  if (size[1] < 0) size[1] = static_cast<int>(std::min<long long>(static_cast<long long>(size[1]) * height / -100, hl - cy));
}

BOOL CSkinGroup::SetSize(int cx, int cy) {
  const int W = width, H = height;
  if (flags & skinvalues::CASCADE) {
    for (auto& r : children) {
      // Cascaded children lie over each other, so each growing one takes the whole difference
      // instead of a share, and a negative difference shrinks it.
      int dx = (r.child->flags & skinvalues::XINC) ? cx - W : 0;
      int dy = (r.child->flags & skinvalues::YINC) ? cy - H : 0;
      r.child->MoveTo(rect.left + r.x, rect.top + r.y);
      r.child->SetSize(r.child->width + dx, r.child->height + dy);
    }
    return CSkinObj::SetSize(cx, cy);
  }
  for (auto& r : children) {
    // Puts every child back to its layout place and size first; otherwise the growth of successive
    // resizes would add up.
    r.child->MoveTo(rect.left + r.x, rect.top + r.y);
    r.child->SetSize(r.child->width, r.child->height);
  }
  for (int axis = 0; axis < 2; ++axis) {
    int extra = axis == 0 ? cx - W : cy - H;
    int bit = axis == 0 ? skinvalues::XINC : skinvalues::YINC;
    // Just growth is shared out. When the group shrinks, the children keep their layout size along
    // this axis.
    if (extra <= 0) continue;
    std::vector<int> keys;
    for (auto& r : children)
      if (r.child->flags & bit)
        keys.push_back(axis == 0 ? r.x + r.child->width / 2 : r.y + r.child->height / 2);
    std::vector<int> order = KeyOrder(keys);
    if (order.empty()) continue;
    int n = static_cast<int>(order.size());
    int share = extra / n, rest = extra % n;
    for (size_t ki = 0; ki < order.size(); ++ki) {
      int k = order[ki];
      // The first key also takes the remainder, so no pixel is lost: 103 extra pixels over two
      // keys give 52 and 51.
      int f = ki == 0 ? share + rest : share;
      for (auto& r : children) {
        CSkinObj* c = r.child;
        int pos = axis == 0 ? r.x : r.y;
        int len = axis == 0 ? c->width : c->height;
        // The tests use layout offsets and sizes, not the rects being changed, so the shares of
        // earlier keys don't disturb them. With 30 extra pixels, a growing child at 0 to 100 has
        // its key at 50 and becomes 130 wide, and a neighbour at 100 moves to 130. A growing child
        // that spans several keys collects the share of each.
        if ((c->flags & bit) && pos <= k && k < pos + len) {
          if (axis == 0) c->SetSize(c->RectWidth() + f, c->RectHeight());
          else c->SetSize(c->RectWidth(), c->RectHeight() + f);
        } else if (k < pos) {
          if (axis == 0) c->MoveTo(c->rect.left + f, c->rect.top);
          else c->MoveTo(c->rect.left, c->rect.top + f);
        }
      }
    }
  }
  return CSkinObj::SetSize(cx, cy);
}

BOOL CSkinGroup::MoveTo(int x, int y) {
  // The children's rects are absolute, so they shift by the same distance as the group, taken
  // before the base call overwrites rect.
  int dx = x - rect.left, dy = y - rect.top;
  for (auto& r : children) r.child->MoveTo(r.child->rect.left + dx, r.child->rect.top + dy);
  return CSkinObj::MoveTo(x, y);
}

BOOL CSkinGroup::Draw(QPainter* dc, const RECT* clip, BOOL forceRop) {
  for (auto& r : children) r.child->Draw(dc, clip, forceRop);
  DrawDebugFrame(dc);
  return TRUE;
}

BOOL CSkinGroup::AddToRegion(QRegion& target) {
  std::vector<bool> contributed(children.size());
  int count = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    contributed[i] = children[i].child->AddToRegion(target);
    count += contributed[i];
  }
  if (!count) return FALSE;
  if ((flags & skinvalues::CASCADE) || regionOnly) return TRUE;
  for (size_t i = 0; i < children.size(); ++i) {
    // Once one child has a shape, the region defines what stays visible, so children without one
    // are added as full rectangles. If no child has a shape, FALSE is returned and the target is
    // left as it was.
    if (contributed[i]) continue;
    const RECT& r = children[i].child->rect;
    target += QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
  }
  return TRUE;
}

BOOL CSkinPattern::SetProperty(const std::string& key, const std::string& value) {
  if (IsChildKey(key)) {
    static const char* kNames[9] = {"TL", "TP", "TR", "LP", "CP", "RP", "BL", "BP", "BR"};
    std::string part = skinvalues::ParseChildName(key.substr(5));
    for (int i = 0; i < 9; ++i) {
      if (part != kNames[i]) continue;
      if (CSkinObj* c = CreateChild(value)) {
        parts[i] = c;
        c->parent = this;
      }
    }
    return TRUE;
  }
  return CSkinObj::SetProperty(key, value);
}

BOOL CSkinPattern::Layout() {
  CSkinObj::Layout();
  for (CSkinObj* p : parts)
    if (p) p->Layout();
  return TRUE;
}

BOOL CSkinPattern::Draw(QPainter* dc, const RECT* clip, BOOL forceRop) {
  int vofs = 0;
  const int H = RectHeight();
  for (int row = 0; row < 3; ++row) {
    CSkinObj* L = parts[row * 3];
    CSkinObj* M = parts[row * 3 + 1];
    CSkinObj* R = parts[row * 3 + 2];
    RECT area = rect;
    if (row == 1 && parts[BL]) area.bottom -= parts[BL]->height;
    // The bottom row is reached at the bottom edge less its height.
    if (row == 2) {
      int bh = 0;
      for (CSkinObj* p : {L, M, R})
        if (p) bh = std::max(bh, p->height);
      // Starts the bottom row at the tallest piece's height above the edge, or lower if the rows
      // above already reach further: height 100 with pieces of 20 gives 80.
      vofs = std::max(vofs, H - bh);
    }
    for (int rep = 0;; ++rep) {
      int hofs = 0, rowH = 0;
      auto place = [&](CSkinObj* p, int x, const RECT& lim) {
        // Measures with the layout width and height, because one object serves for many tiles and
        // its rect may still hold a cut tile. An empty result means that there is no room left,
        // which ends the loops below.
        RECT want{x, rect.top + vofs, x + p->width, rect.top + vofs + p->height};
        RECT cut;
        if (!IntersectRect(cut, want, lim)) return RECT{0, 0, 0, 0};
        return cut;
      };
      if (L) {
        RECT c = place(L, rect.left, area);
        if (c.right <= c.left) break;
        L->MoveTo(c.left, c.top);
        L->SetSize(c.right - c.left, c.bottom - c.top);
        L->Draw(dc, clip, forceRop);
        hofs = c.right - c.left;
        rowH = c.bottom - c.top;
      }
      if (M) {
        RECT lim = area;
        // Keeps room for the right piece. With a width of 100, side pieces of 10 and a middle
        // piece of 30, the tiles are 30, 30 and 20 wide and the right piece lands at 90.
        if (R) lim.right -= R->width;
        for (int guard = 0; guard < 100000; ++guard) {
          RECT c = place(M, rect.left + hofs, lim);
          if (c.right <= c.left || M->width <= 0) break;
          M->MoveTo(c.left, c.top);
          M->SetSize(c.right - c.left, c.bottom - c.top);
          M->Draw(dc, clip, forceRop);
          hofs += c.right - c.left;
          rowH = c.bottom - c.top;
        }
      }
      if (R) {
        RECT c = place(R, rect.left + hofs, area);
        if (c.right > c.left) {
          R->MoveTo(c.left, c.top);
          R->SetSize(c.right - c.left, c.bottom - c.top);
          R->Draw(dc, clip, forceRop);
          rowH = c.bottom - c.top;
        }
      }
      vofs += rowH;
      // The top row is drawn once, while the others repeat downwards until nothing fits. A row of
      // zero height would not advance, so it ends the loop.
      if (row == 0 || rowH <= 0 || rep > 100000) break;
    }
  }
  DrawDebugFrame(dc);
  return TRUE;
}

BOOL CSkinRegion::AddToRegion(QRegion& target) {
  // Adds its rectangle to the window shape, while the inherited Draw paints nothing.
  target += QRect(rect.left, rect.top, RectWidth(), RectHeight());
  return TRUE;
}

BOOL CSkinAnimate::SetProperty(const std::string& key, const std::string& value) {
  if (IsChildKey(key)) {
    std::string fname = skinvalues::ParseChildName(key.substr(5));
    if (CSkinObj* c = CreateChild(value)) {
      c->parent = this;
      frames[fname] = c;
      // The first frame that could be created is the one shown until SetFrame picks another.
      if (firstPending) {
        current = fname;
        firstPending = FALSE;
      }
    }
    return TRUE;
  }
  return CSkinObj::SetProperty(key, value);
}

BOOL CSkinAnimate::Layout() {
  CSkinObj::Layout();
  RECT all{0, 0, 0, 0};
  bool any = false;
  for (auto& [n, f] : frames) {
    if (!f->Layout()) return FALSE;
    if (!any) {
      all = f->rect;
      any = true;
    } else {
      all.left = std::min(all.left, f->rect.left);
      all.top = std::min(all.top, f->rect.top);
      all.right = std::max(all.right, f->rect.right);
      all.bottom = std::max(all.bottom, f->rect.bottom);
    }
  }
  if (width == 0) width = all.right - all.left;
  if (height == 0) height = all.bottom - all.top;
  rect = RECT{0, 0, width, height};
  return TRUE;
}

BOOL CSkinAnimate::SetSize(int cx, int cy) {
  // Hidden frames are resized and moved as well, so switching frames needs no new layout.
  for (auto& [n, f] : frames) f->SetSize(cx, cy);
  return CSkinObj::SetSize(cx, cy);
}

BOOL CSkinAnimate::MoveTo(int x, int y) {
  for (auto& [n, f] : frames) f->MoveTo(x, y);
  return CSkinObj::MoveTo(x, y);
}

BOOL CSkinAnimate::Draw(QPainter* dc, const RECT* clip, BOOL forceRop) {
  auto it = frames.find(current);
  if (it == frames.end()) return FALSE;
  return it->second->Draw(dc, clip, forceRop);
}
