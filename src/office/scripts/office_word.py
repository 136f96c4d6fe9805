# Word documents through python-docx. Run by the office module as a child process: one JSON request on
# stdin, one JSON answer line on stdout. The request carries the operation, the payload (paths already
# resolved), the story palette and the temporary file the result is saved to; the caller renames it over
# the target only after a successful answer, so a failed run never leaves a half-written document.
import json
import os
import sys

MAX_IMAGE_PIXELS = 40_000_000
# Formats Word takes as they are; any other readable picture is converted to PNG first.
MAGIC = [
    (b"\x89PNG\r\n\x1a\n", "png"),
    (b"\xff\xd8\xff", "jpeg"),
    (b"GIF87a", "gif"),
    (b"GIF89a", "gif"),
    (b"BM", "bmp"),
    (b"II*\x00", "tiff"),
    (b"MM\x00*", "tiff"),
]


def level_of(value, default=1):
    try:
        n = int(value)
    except (TypeError, ValueError):
        return default
    return min(9, max(1, n))


class Renderer:
    def __init__(self, doc, palette, image_width):
        from docx.shared import Inches, Pt, RGBColor
        from docx.oxml import OxmlElement
        from docx.oxml.ns import qn
        from docx.enum.table import WD_TABLE_ALIGNMENT, WD_ALIGN_VERTICAL
        from docx.enum.text import WD_ALIGN_PARAGRAPH

        self.doc = doc
        self.palette = palette
        self.Inches, self.Pt, self.RGBColor = Inches, Pt, RGBColor
        self.OxmlElement, self.qn = OxmlElement, qn
        self.TABLE_CENTER = WD_TABLE_ALIGNMENT.CENTER
        self.CELL_CENTER = WD_ALIGN_VERTICAL.CENTER
        self.PARA_CENTER = WD_ALIGN_PARAGRAPH.CENTER
        self.image_width = image_width
        self.warnings = []

    # --- small pieces -------------------------------------------------------------------------------------
    def colour(self, name):
        return self.RGBColor.from_string(self.palette[name].upper())

    def shade(self, cell, hex_colour):
        tc_pr = cell._tc.get_or_add_tcPr()
        shd = self.OxmlElement("w:shd")
        shd.set(self.qn("w:val"), "clear")
        shd.set(self.qn("w:color"), "auto")
        shd.set(self.qn("w:fill"), hex_colour)
        tc_pr.append(shd)

    def margins(self, cell, top, bottom, left, right):
        tc_pr = cell._tc.get_or_add_tcPr()
        mar = self.OxmlElement("w:tcMar")
        for side, width in (("top", top), ("left", left), ("bottom", bottom), ("right", right)):
            node = self.OxmlElement("w:" + side)
            node.set(self.qn("w:w"), str(width))
            node.set(self.qn("w:type"), "dxa")
            mar.append(node)
        tc_pr.append(mar)

    def style_first_run(self, cell, size, bold, colour_name):
        para = cell.paragraphs[0]
        run = para.runs[0] if para.runs else para.add_run("")
        run.font.size = self.Pt(size)
        run.font.bold = bold
        run.font.color.rgb = self.colour(colour_name)

    def styled_paragraph(self, text, size, colour_name, bold=False, centred=False):
        para = self.doc.add_paragraph()
        if centred:
            para.alignment = self.PARA_CENTER
        run = para.add_run(text)
        run.font.size = self.Pt(size)
        run.font.bold = bold
        run.font.color.rgb = self.colour(colour_name)
        return para

    def heading(self, text, level):
        self.doc.add_heading(text_of(text), level)

    # --- building blocks ----------------------------------------------------------------------------------
    def divider(self):
        table = self.doc.add_table(rows=1, cols=1)
        table.alignment = self.TABLE_CENTER
        cell = table.cell(0, 0)
        self.shade(cell, self.palette["soft"])
        self.margins(cell, 10, 10, 0, 0)

    def cover(self, title, subtitle, tagline):
        self.styled_paragraph(title or "DozuDE Document", 24, "ink", bold=True, centred=True)
        if subtitle:
            self.styled_paragraph(subtitle, 14, "muted", centred=True)
        if tagline:
            self.styled_paragraph(tagline, 11, "accent", centred=True)
        self.doc.add_paragraph()
        self.divider()
        self.doc.add_paragraph()

    def key_values(self, items):
        pairs = []
        if isinstance(items, dict):
            pairs = [(text_of(k), text_of(v)) for k, v in items.items()]
        elif isinstance(items, list):
            for item in items:
                if not isinstance(item, dict):
                    continue
                key = first_text(item, ("label", "key", "title"))
                value = first_text(item, ("value", "text", "detail"))
                if key or value:
                    pairs.append((key, value))
        if not pairs:
            return
        rows = (len(pairs) + 1) // 2
        table = self.doc.add_table(rows=rows, cols=4)
        table.style = "Table Grid"
        table.alignment = self.TABLE_CENTER
        for r in range(rows):
            for c in range(4):
                cell = table.cell(r, c)
                self.margins(cell, 90, 90, 110, 110)
                cell.vertical_alignment = self.CELL_CENTER
                is_key = c % 2 == 0
                self.shade(cell, self.palette["soft"] if is_key else "ffffff")
                index = r * 2 + c // 2
                if index < len(pairs):
                    cell.text = pairs[index][0 if is_key else 1]
                    self.style_first_run(cell, 10, is_key, "ink" if is_key else "muted")
        self.doc.add_paragraph()

    def callout(self, title, body):
        table = self.doc.add_table(rows=1, cols=1)
        table.style = "Table Grid"
        cell = table.cell(0, 0)
        self.shade(cell, self.palette["surface"])
        self.margins(cell, 160, 160, 180, 180)
        first = cell.paragraphs[0]
        run = first.add_run(title or "Highlight")
        run.font.size = self.Pt(12)
        run.font.bold = True
        run.font.color.rgb = self.colour("accent")
        if body:
            second = cell.add_paragraph()
            body_run = second.add_run(body)
            body_run.font.size = self.Pt(10)
            body_run.font.color.rgb = self.colour("ink")
        self.doc.add_paragraph()

    def table(self, spec):
        if not isinstance(spec, dict):
            return
        columns = spec.get("columns") if isinstance(spec.get("columns"), list) else []
        rows = [r for r in (spec.get("rows") or []) if isinstance(r, (list, dict))]
        rows = [[r.get(text_of(c)) for c in columns] if isinstance(r, dict) else r for r in rows]
        grid = ([columns] if columns else []) + rows
        width = max((len(r) for r in grid), default=0)
        if width == 0:
            return
        table = self.doc.add_table(rows=len(grid), cols=width)
        table.style = "Table Grid"
        for r, line in enumerate(grid):
            header = bool(columns) and r == 0
            for c in range(width):
                cell = table.cell(r, c)
                cell.text = text_of(line[c]) if c < len(line) else ""
                self.margins(cell, 90, 90, 110, 110)
                if header:
                    self.shade(cell, self.palette["soft"])
                self.style_first_run(cell, 10, header, "ink" if header else "muted")
        self.doc.add_paragraph()

    def picture(self, path):
        path = text_of(path).strip()
        if not path:
            return
        usable, why = self.usable_picture(path)
        if not usable:
            self.warnings.append("skipped image %s (%s)" % (path, why))
            return
        try:
            if self.image_width:
                try:
                    self.doc.add_picture(usable, width=self.Inches(self.image_width))
                except Exception:
                    self.doc.add_picture(usable)
            else:
                self.doc.add_picture(usable)
        except Exception as exc:
            self.warnings.append("skipped image %s (%s)" % (path, exc))
            return
        self.doc.add_paragraph()

    def usable_picture(self, path):
        if not os.path.isfile(path):
            return None, "not found"
        if os.path.getsize(path) > MAX_IMAGE_BYTES:
            return None, "larger than %d MB" % (MAX_IMAGE_BYTES // (1024 * 1024))
        with open(path, "rb") as f:
            head = f.read(16)
        if any(head.startswith(magic) for magic, _ in MAGIC):
            return path, ""
        try:
            from PIL import Image
        except ImportError:
            return None, "not a picture Word takes"
        try:
            with Image.open(path) as img:
                if img.size[0] * img.size[1] > MAX_IMAGE_PIXELS:
                    return None, "more than %d pixels" % MAX_IMAGE_PIXELS
                converted = os.path.join(
                    os.path.dirname(path), os.path.splitext(os.path.basename(path))[0] + "_word.png")
                img.convert("RGB").save(converted, "PNG")
                return converted, ""
        except Exception:
            return None, "not an image"

    # --- sections -----------------------------------------------------------------------------------------
    def section(self, spec):
        if not isinstance(spec, dict):
            return
        heading = spec.get("heading") or spec.get("title")
        if heading:
            self.heading(heading, level_of(spec.get("level")))
        for para in as_list(spec.get("paragraphs")):
            self.doc.add_paragraph(text_of(para))
        if spec.get("paragraph"):
            self.doc.add_paragraph(text_of(spec["paragraph"]))
        for item in as_list(spec.get("bullets")):
            self.doc.add_paragraph(text_of(item), style="List Bullet")
        for item in as_list(spec.get("numbered") or spec.get("steps")):
            self.doc.add_paragraph(text_of(item), style="List Number")
        for item in as_list(spec.get("checklist")):
            if isinstance(item, dict):
                mark = "\u2611" if item.get("done") is True else "\u2610"
                self.doc.add_paragraph(mark + " " + first_text(item, ("text", "label")))
            else:
                self.doc.add_paragraph("\u2610 " + text_of(item))
        if spec.get("quote"):
            body = text_of(spec["quote"])
            if spec.get("attribution"):
                body += " | " + text_of(spec["attribution"])
            self.callout("Quote", body)
        callout = spec.get("callout")
        if callout:
            if isinstance(callout, dict):
                title = callout.get("title") or heading or "Highlight"
                body = callout.get("body") or callout.get("text")
                self.callout(text_of(title), text_of(body) if body else "")
            else:
                self.callout(text_of(heading) if heading else "Highlight", text_of(callout))
        if spec.get("key_values"):
            self.key_values(spec["key_values"])
        if isinstance(spec.get("table"), dict):
            self.table(spec["table"])
        image = spec.get("image_path") or spec.get("path")
        if image:
            self.picture(image)
        self.pictures(spec.get("images"))
        if spec.get("caption"):
            self.doc.add_paragraph(text_of(spec["caption"]))

    def pictures(self, items):
        for item in as_list(items):
            if isinstance(item, dict):
                self.picture(item.get("path") or item.get("image_path") or "")
            else:
                self.picture(item)

    # --- the whole document -------------------------------------------------------------------------------
    def document(self, spec):
        cover = spec.get("cover") if isinstance(spec.get("cover"), dict) else None
        title = text_of(spec.get("title") or "")
        subtitle = text_of(spec.get("subtitle") or "")
        tagline = text_of(spec.get("tagline") or "")
        if cover is not None or subtitle or tagline:
            cover = cover or {}
            self.cover(text_of(cover.get("title") or title),
                       text_of(cover.get("subtitle") or subtitle),
                       text_of(cover.get("tagline") or tagline or cover.get("meta") or ""))
        elif title:
            self.heading(title, 0)
        if spec.get("meta"):
            self.key_values(spec["meta"])
        summary = spec.get("executive_summary")
        if summary:
            text = " ".join(text_of(s) for s in summary) if isinstance(summary, list) else text_of(summary)
            self.callout("Executive Summary", text)
        if spec.get("key_metrics"):
            self.key_values(spec["key_metrics"])
        for item in as_list(spec.get("headings")):
            if isinstance(item, dict):
                self.heading(item.get("text") or "", level_of(item.get("level")))
            else:
                self.heading(item, 1)
        for para in as_list(spec.get("paragraphs")):
            self.doc.add_paragraph(text_of(para))
        for section in as_list(spec.get("sections")):
            self.section(section)
        for table in as_list(spec.get("tables")):
            self.table(table)
        if isinstance(spec.get("table"), dict):
            self.table(spec["table"])
        self.pictures(spec.get("images"))
        if spec.get("closing_note"):
            self.callout("Next Step", text_of(spec["closing_note"]))


def first_text(obj, keys):
    for key in keys:
        value = obj.get(key)
        if value not in (None, ""):
            return text_of(value)
    return ""


def replace_in_document(doc, find, replacement):
    count = 0
    for para in doc.paragraphs:
        if find in para.text:
            count += 1
            for run in para.runs:
                if find in run.text:
                    run.text = run.text.replace(find, replacement)
    seen = set()
    for table in doc.tables:
        for row in table.rows:
            for cell in row.cells:
                if id(cell._tc) in seen:
                    continue
                seen.add(id(cell._tc))
                if find in cell.text:
                    cell.text = cell.text.replace(find, replacement)
                    count += 1
    return count


def run(request):
    try:
        import docx
    except ImportError:
        return {"ok": False, "missing": "python3-docx"}
    op = request["operation"]
    payload = request["payload"]
    path = request["path"]
    temp = request["temp_path"]
    width = payload.get("image_width_inches")
    try:
        width = float(width) if width not in (None, "") else None
    except (TypeError, ValueError):
        width = None
    doc = docx.Document() if op == "build_document" else docx.Document(path)
    r = Renderer(doc, request["palette"], width)
    if op == "build_document":
        r.document(payload)
        message = "document saved: %s" % path
    elif op == "append_paragraph":
        text = payload.get("text") or payload.get("paragraph")
        if not text:
            return {"ok": False, "result": "text required"}
        doc.add_paragraph(text_of(text))
        message = "paragraph appended: %s" % path
    elif op == "append_section":
        section = payload.get("section") if isinstance(payload.get("section"), dict) else payload
        r.section(section)
        message = "section appended: %s" % path
    elif op == "replace_text":
        find, replacement = find_and_replacement(payload)
        if not find:
            return {"ok": False, "result": "find required"}
        n = replace_in_document(doc, find, text_of(replacement))
        message = "text replaced in %d block(s): %s" % (n, path)
    elif op == "insert_table":
        r.table(payload.get("table") if isinstance(payload.get("table"), dict) else payload)
        message = "table inserted: %s" % path
    elif op == "insert_image":
        image = payload.get("image_path") or payload.get("path_to_insert")
        if image:
            r.picture(image)
        message = "image inserted: %s" % path
    else:
        return {"ok": False, "result": "unsupported office operation: %s" % op}
    doc.save(temp)
    return {"ok": True, "result": message, "warnings": r.warnings}


def main():
    request = json.loads(sys.stdin.read())
    try:
        emit(run(request))
    except Exception as exc:
        emit({"ok": False, "result": "%s: %s" % (type(exc).__name__, exc)})


if __name__ == "__main__":
    main()
