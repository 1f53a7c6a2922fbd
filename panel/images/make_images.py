#!/usr/bin/env python3
"""Writes the panel's pictures (SVG) into this folder. Run by hand after a change; the
pictures are kept in the repository."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ORANGE = "#FCBA5A"
DEEP = "#E0861C"
DARK = "#5A3200"
FONT = "DejaVu Sans"


def svg(name, w, h, body):
    with open(os.path.join(HERE, name + ".svg"), "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
                f'viewBox="0 0 {w} {h}">\n{body}\n</svg>\n')


def text(x, y, s, size, color=DARK, weight="bold", anchor="start"):
    return (f'<text x="{x}" y="{y}" font-family="{FONT}" font-size="{size}" '
            f'font-weight="{weight}" fill="{color}" text-anchor="{anchor}">{s}</text>')


GLYPHS = {
    # 20 x 20 glyphs drawn in white, placed by translate().
    "log": '<rect x="2" y="1" width="16" height="18" rx="2" fill="none" stroke="white" stroke-width="2"/>'
           '<path d="M6 6h8M6 10h8M6 14h5" stroke="white" stroke-width="2"/>',
    "key": '<circle cx="6" cy="10" r="4.5" fill="none" stroke="white" stroke-width="2.2"/>'
           '<path d="M10.5 10h8M15 10v4M18 10v3" stroke="white" stroke-width="2.2"/>',
    "globe": '<circle cx="10" cy="10" r="8" fill="none" stroke="white" stroke-width="2"/>'
             '<ellipse cx="10" cy="10" rx="3.5" ry="8" fill="none" stroke="white" stroke-width="1.6"/>'
             '<path d="M2 10h16M4 5.5h12M4 14.5h12" stroke="white" stroke-width="1.4"/>',
    "help": '<circle cx="10" cy="10" r="8.5" fill="none" stroke="white" stroke-width="2"/>'
            '<path d="M7 7.5a3 3 0 1 1 4 2.8c-1 .5-1 1.2-1 2.2" fill="none" stroke="white" stroke-width="2"/>'
            '<circle cx="10" cy="15.3" r="1.3" fill="white"/>',
    "ok": '<path d="M3 10l5 5 9-10" fill="none" stroke="white" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>',
    "exit": '<path d="M10 2v8" stroke="white" stroke-width="2.6" stroke-linecap="round"/>'
            '<path d="M5.5 5.5a7 7 0 1 0 9 0" fill="none" stroke="white" stroke-width="2.4" stroke-linecap="round"/>',
    "cancel": '<path d="M4 4l12 12M16 4L4 16" stroke="white" stroke-width="3" stroke-linecap="round"/>',
    "plus": '<path d="M10 3v14M3 10h14" stroke="white" stroke-width="3.4" stroke-linecap="round"/>',
    "view": '<circle cx="8.5" cy="8.5" r="5.5" fill="none" stroke="white" stroke-width="2.4"/>'
            '<path d="M12.5 12.5l5 5" stroke="white" stroke-width="3" stroke-linecap="round"/>',
    "back": '<path d="M13 3l-7 7 7 7" fill="none" stroke="white" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>',
    "next": '<path d="M7 3l7 7-7 7" fill="none" stroke="white" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>',
    "save": '<path d="M10 2v11M5.5 8.5L10 13l4.5-4.5" fill="none" stroke="white" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>'
            '<path d="M3 15v3h14v-3" fill="none" stroke="white" stroke-width="2.2"/>',
}

GRADIENT = ('<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">'
            '<stop offset="0" stop-color="#F9A640"/><stop offset="1" stop-color="#D9740C"/>'
            '</linearGradient></defs>')


def button(name, w, h, label, glyph, size=13, stacked=False, tone=None):
    fill = "url(#g)" if tone is None else tone
    body = [GRADIENT,
            f'<rect x="1" y="1" width="{w-2}" height="{h-2}" rx="7" fill="{fill}" stroke="#B65F06" stroke-width="1.2"/>',
            f'<rect x="3" y="3" width="{w-6}" height="{h/2-3}" rx="5" fill="white" opacity="0.18"/>']
    if stacked:  # glyph above the label
        gx = w / 2 - 10
        body.append(f'<g transform="translate({gx} 8)">{GLYPHS[glyph]}</g>')
        body.append(text(w / 2, h - 11, label, size, "white", anchor="middle"))
    else:
        width = len(label) * size * 0.74 + 24
        x0 = (w - width) / 2
        scale = min(1.0, (h - 12) / 20)
        gy = (h - 20 * scale) / 2
        body.append(f'<g transform="translate({x0:.1f} {gy:.1f}) scale({scale:.2f})">{GLYPHS[glyph]}</g>')
        body.append(text(x0 + 24, h / 2 + size * 0.36, label, size, "white"))
    svg(name, w, h, "\n".join(body))


def quill(x, y, s, color):
    return (f'<g transform="translate({x} {y}) scale({s})">'
            f'<path d="M30 2C18 8 10 20 8 34l-4 8 6-5c12-2 22-12 26-26-6 4-10 5-14 5 6-3 10-7 12-12z" fill="{color}"/>'
            f'</g>')


def shield(x, y, s, fill, stroke):
    return (f'<g transform="translate({x} {y}) scale({s})">'
            f'<path d="M24 2L44 9v15c0 13-8 22-20 28C12 46 4 37 4 24V9z" fill="{fill}" stroke="{stroke}" stroke-width="2.5"/>'
            f'</g>')


def main():
    svg("quillmesh", 64, 64, shield(2, 2, 1.25, ORANGE, DEEP) + quill(18, 14, 0.78, "white"))
    svg("shield", 56, 64, shield(4, 4, 1.0, ORANGE, DEEP) + quill(14, 12, 0.6, "white"))

    svg("main_background", 628, 510, "\n".join([
        '<defs><linearGradient id="h" x1="0" y1="0" x2="1" y2="0">'
        f'<stop offset="0" stop-color="{DEEP}"/><stop offset="1" stop-color="{ORANGE}"/></linearGradient></defs>',
        '<rect width="628" height="510" fill="white"/>',
        '<rect width="628" height="84" fill="url(#h)"/>',
        '<path d="M0 84h628v4H0z" fill="#B65F06" opacity="0.5"/>',
        shield(22, 12, 1.15, "white", "#B65F06") + quill(36, 20, 0.72, DEEP),
        text(92, 46, "Quillmesh", 30, "white"),
        text(94, 70, "Web content filter: control panel", 13, "white", weight="normal"),
        f'<rect x="20" y="100" width="588" height="210" rx="10" fill="#FFF4E3" stroke="{ORANGE}"/>',
        '<path d="M36 240h556" stroke="#F2D3A4"/>',
        text(36, 326, "Tools", 12, "#9A5A10"),
        '<path d="M80 322h528" stroke="#F2D3A4"/>',
        f'<rect x="0" y="410" width="628" height="100" fill="{ORANGE}"/>',
        '<path d="M0 410h628" stroke="#B65F06" stroke-opacity="0.5" stroke-width="2"/>',
    ]))
    svg("strength", 168, 44, "\n".join([
        f'<g transform="translate(2 8)"><path d="M2 24a13 13 0 0 1 26 0" fill="none" stroke="{DEEP}" stroke-width="4"/>'
        f'<path d="M15 24l7-10" stroke="{DARK}" stroke-width="3" stroke-linecap="round"/></g>',
        text(40, 28, "Filter strength", 14)]))
    svg("p2p", 330, 44, "\n".join([
        f'<g transform="translate(4 10)"><circle cx="5" cy="12" r="5" fill="{DEEP}"/><circle cx="27" cy="4" r="4" fill="{DEEP}"/>'
        f'<circle cx="27" cy="20" r="4" fill="{DEEP}"/><path d="M5 12L27 4M5 12l22 8M27 4v16" stroke="{DARK}" stroke-width="2"/></g>',
        text(44, 28, "Block peer-to-peer file sharing", 14)]))
    svg("tagline", 260, 30, text(0, 20, "Safer browsing at home", 14, "white"))

    button("button_log", 130, 64, "URL Log", "log", stacked=True)
    button("button_password", 130, 64, "Password", "key", stacked=True)
    button("button_domains", 130, 64, "Domain Filter", "globe", stacked=True)
    button("button_help", 130, 64, "Help", "help", stacked=True)
    button("button_ok", 96, 40, "OK", "ok", size=14)
    button("button_exit", 96, 40, "Exit", "exit", size=14, tone="#B4441C")
    button("button_login", 80, 32, "Log in", "ok", size=12)
    button("button_cancel", 80, 32, "Cancel", "cancel", size=12, tone="#9C8F80")
    button("button_change", 84, 26, "Change", "ok", size=11)
    button("button_cancel_small", 84, 26, "Cancel", "cancel", size=11, tone="#9C8F80")
    button("button_add", 54, 48, "Add", "plus", size=11, stacked=True)
    button("button_close", 80, 32, "Close", "back", size=12)
    button("button_help_small", 80, 32, "Help", "help", size=12)
    button("button_view", 86, 34, "View", "view", size=13)
    button("button_back", 86, 34, "Back", "back", size=13)
    button("button_next", 86, 34, "Next", "next", size=13)
    button("button_export", 112, 34, "Export CSV", "save", size=13)

    svg("login_background", 251, 148, "\n".join([
        f'<rect width="251" height="148" fill="{ORANGE}"/>',
        f'<rect width="251" height="38" fill="{DEEP}"/>',
        shield(8, 5, 0.55, "white", "#B65F06"),
        text(40, 25, "Administrator login", 14, "white"),
        text(24, 56, "Password", 12)]))
    svg("password_background", 250, 149, "\n".join([
        f'<rect width="250" height="149" fill="{ORANGE}"/>',
        f'<rect width="250" height="24" fill="{DEEP}"/>',
        text(10, 17, "Change the administrator password", 11, "white"),
        text(10, 45, "Old password", 11),
        text(10, 77, "New password", 11),
        text(10, 109, "Repeat", 11)]))
    svg("domain_background", 377, 491, "\n".join([
        f'<rect width="377" height="491" fill="{ORANGE}"/>',
        '<path d="M0 491V420c90 30 230 -20 377 20v51z" fill="#F5A94A"/>',
        '<rect x="8" y="100" width="361" height="2" fill="#E0861C" opacity="0.6"/>']))


if __name__ == "__main__":
    main()
