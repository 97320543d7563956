#!/usr/bin/env python3
# Writes morvane.xpm beside this script: run it after changing the drawing.
import os

# Draws the Morvane picture: a hard disk seen from above, with a strip of hex bytes.
W, H = 111, 143
KEY = 'm'  # transparent key colour (the bottom-left pixel)
pal = {
    'm': '#FF00FF', 'k': '#202428', 'b': '#3A4A5C', 'c': '#5B7896', 'l': '#9DB4CC',
    's': '#D8E2EC', 'w': '#FFFFFF', 'g': '#2FA84F', 'y': '#F2C230', 'r': '#B03A2E', 'd': '#151A20',
}
img = [[KEY] * W for _ in range(H)]
def px(x, y, c):
    if 0 <= x < W and 0 <= y < H: img[y][x] = c
def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1): px(x, y, c)
def rrect(x0, y0, x1, y1, r, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            dx = max(x0 + r - x, 0, x - (x1 - r)); dy = max(y0 + r - y, 0, y - (y1 - r))
            if dx * dx + dy * dy <= r * r: px(x, y, c)
def circle(cx, cy, r, c, inner=-1):
    for y in range(cy - r, cy + r + 1):
        for x in range(cx - r, cx + r + 1):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if d <= r * r and d > inner * inner if inner >= 0 else d <= r * r: px(x, y, c)
# drive body with a dark outline
rrect(4, 2, 106, 138, 8, 'k')
rrect(6, 4, 104, 136, 7, 'b')
rrect(9, 7, 101, 133, 6, 'c')
# platter
circle(55, 52, 40, 'k')
circle(55, 52, 38, 'l')
for r, c in ((34, 's'), (30, 'l'), (26, 's'), (22, 'l')):
    circle(55, 52, r, c)
circle(55, 52, 9, 'b'); circle(55, 52, 5, 'k'); circle(55, 52, 2, 'l')
# head arm from the lower right corner to the platter
for t in range(0, 46):
    x = 92 - t * 0.62; y = 96 - t * 0.70
    for w in range(-2, 3): px(int(x) + w, int(y), 'k')
circle(92, 96, 6, 'k'); circle(92, 96, 3, 'y')
# screws
for (x, y) in ((12, 10), (98, 10), (12, 129), (98, 129)):
    circle(x, y, 2, 'k'); px(x, y, 'l')
# hex strip: a tiny 3x5 font
font = {
 '0': ['111','101','101','101','111'], '1': ['010','110','010','010','111'],
 '2': ['111','001','111','100','111'], '3': ['111','001','111','001','111'],
 '4': ['101','101','111','001','001'], '5': ['111','100','111','001','111'],
 '6': ['111','100','111','101','111'], '7': ['111','001','010','010','010'],
 '8': ['111','101','111','101','111'], '9': ['111','101','111','001','111'],
 'A': ['111','101','111','101','101'], 'B': ['110','101','110','101','110'],
 'C': ['111','100','100','100','111'], 'D': ['110','101','101','101','110'],
 'E': ['111','100','111','100','111'], 'F': ['111','100','111','100','100'],
}
rect(12, 104, 98, 127, 'd')
rows = ['4D 6F 72 76 61', '6E 65 00 FF 1F']
for i, row in enumerate(rows):
    x = 16; y = 107 + i * 9
    for ch in row:
        if ch == ' ': x += 3; continue
        for yy, bits in enumerate(font[ch]):
            for xx, b in enumerate(bits):
                if b == '1': px(x + xx, y + yy, 'g')
        x += 4
# activity light
rect(86, 98, 90, 100, 'r')
# XPM
keys = sorted(pal)
out = ['/* XPM */', 'static const char* const morvane_xpm[] = {', f'"{W} {H} {len(keys)} 1",']
for k in keys:
    out.append(f'"{k} c {"None" if False else pal[k]}",')
for y in range(H):
    out.append('"' + ''.join(img[y]) + '"' + (',' if y < H - 1 else ''))
out.append('};')
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'morvane.xpm'), 'w') as xpm:
    xpm.write('\n'.join(out) + '\n')
