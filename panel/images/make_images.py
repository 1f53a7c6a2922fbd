#!/usr/bin/env python3
"""Writes the panel's icon (SVG) into this folder. Run by hand after a change; the icon is
kept in the repository."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ORANGE = "#FCBA5A"
DEEP = "#E0861C"


def svg(name, w, h, body):
    with open(os.path.join(HERE, name + ".svg"), "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
                f'viewBox="0 0 {w} {h}">\n{body}\n</svg>\n')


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


if __name__ == "__main__":
    main()
