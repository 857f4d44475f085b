# Draws the window icon (a receiver antenna under two signal arcs on a blue tile) as PNGs
# of the sizes given, with plain Python: python3 make_icon.py . 16 32 48 64
import math, struct, sys, zlib

def shade(x, y):  # x, y in 0..1; returns RGBA
    def inside_round_rect(x, y, m=0.03, r=0.16):
        if x < m or y < m or x > 1 - m or y > 1 - m: return False
        cx = min(max(x, m + r), 1 - m - r); cy = min(max(y, m + r), 1 - m - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if not inside_round_rect(x, y): return (0, 0, 0, 0)
    col = (31, 95, 168, 255)
    cx, cy = 0.5, 0.58
    d = math.hypot(x - cx, y - cy)
    ang = math.degrees(math.atan2(cy - y, x - cx))  # up is +90
    for radius in (0.36, 0.22):
        if abs(d - radius) < 0.045 and 35 <= ang <= 145: col = (255, 255, 255, 255)
    if d < 0.075: col = (255, 255, 255, 255)
    # mast: a trapezoid under the dot
    if 0.62 <= y <= 0.90:
        half = 0.035 + (y - 0.62) * 0.35
        if abs(x - cx) <= half: col = (242, 194, 48, 255)
    return col

def render(n, ss=4):
    rows = []
    for j in range(n):
        row = bytearray([0])
        for i in range(n):
            acc = [0, 0, 0, 0]
            for a in range(ss):
                for b in range(ss):
                    c = shade((i + (a + .5) / ss) / n, (j + (b + .5) / ss) / n)
                    w = c[3] / 255
                    acc[0] += c[0] * w; acc[1] += c[1] * w; acc[2] += c[2] * w; acc[3] += c[3]
            k = ss * ss
            alpha = acc[3] / k
            if alpha > 0:
                row += bytes([round(acc[0] / (alpha / 255) / k), round(acc[1] / (alpha / 255) / k),
                              round(acc[2] / (alpha / 255) / k), round(alpha)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

for n in map(int, sys.argv[2:]):
    open(f"{sys.argv[1]}/veltmoor_{n}.png", "wb").write(render(n))
