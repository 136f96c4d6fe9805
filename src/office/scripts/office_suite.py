# Office automation through the office suite over UNO. Run by the office module as a child process: one JSON
# request on stdin, one JSON answer line on stdout. The module has already started a headless suite with its
# own temporary profile, listening on the pipe named in the request, and ends it (with its process group)
# after this script; documents are written to the temporary paths of the request and renamed over their
# targets by the caller only after a successful answer.
import json
import sys
import time

POINT = 2540.0 / 72.0  # 1/100 mm per point
# Chart type names and the clustered kinds they draw; anything else is a clustered column chart.
CHART_TYPES = {
    "column": ("com.sun.star.chart.BarDiagram", False),
    "bar": ("com.sun.star.chart.BarDiagram", True),
    "line": ("com.sun.star.chart.LineDiagram", None),
    "pie": ("com.sun.star.chart.PieDiagram", None),
    "area": ("com.sun.star.chart.AreaDiagram", None),
    "scatter": ("com.sun.star.chart.XYDiagram", None),
}
FILTERS = {
    "xlsx": "Calc MS Excel 2007 XML",
    "xlsm": "Calc MS Excel 2007 VBA XML",
    "xls": "MS Excel 97",
    "ods": "calc8",
    "pptx": "Impress MS PowerPoint 2007 XML",
    "ppt": "MS PowerPoint 97",
    "odp": "impress8",
}
PDF_FILTERS = {"calc": "calc_pdf_Export", "impress": "impress_pdf_Export", "writer": "writer_pdf_Export"}
# Every cell flag except drawing objects (so clearing a sheet keeps its charts).
CLEAR_ALL_BUT_OBJECTS = 1023 - 128
SLIDE_WIDTH_PT, SLIDE_HEIGHT_PT = 720, 540
# Picture boxes of the standard slide: several images without positions, then one image on a wide layout.
IMAGE_GRID = [(40, 110, 300, 180), (360, 110, 300, 180), (40, 306, 300, 150), (360, 306, 300, 150)]
WIDE_LAYOUTS = ("hero", "image_focus", "two_column")


def process_alive(pid):
    """False once the process has ended (a zombie waiting for its parent counts as ended)."""
    if not pid:
        return True
    try:
        with open("/proc/%d/stat" % int(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def extension(path):
    return path.rsplit(".", 1)[-1].lower() if "." in path else ""


class Suite:
    def __init__(self, request):
        import uno
        from com.sun.star.beans import PropertyValue
        from com.sun.star.connection import NoConnectException

        self.uno = uno
        self.PropertyValue = PropertyValue
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        url = "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % request["pipe"]
        deadline = time.monotonic() + float(request.get("connect_timeout", 60))
        while True:
            try:
                ctx = resolver.resolve(url)
                break
            except NoConnectException:
                if not process_alive(request.get("suite_pid")):
                    raise RuntimeError("office suite ended before accepting a connection")
                if time.monotonic() > deadline:
                    raise RuntimeError("office suite did not accept a connection")
                time.sleep(0.1)
        self.ctx = ctx
        self.desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        self.docs = []

    def props(self, **values):
        out = []
        for name, value in values.items():
            p = self.PropertyValue()
            p.Name, p.Value = name, value
            out.append(p)
        return tuple(out)

    def url(self, path):
        return self.uno.systemPathToFileUrl(path)

    def new(self, kind):
        doc = self.desktop.loadComponentFromURL("private:factory/" + kind, "_blank", 0, self.props(Hidden=True))
        self.docs.append(doc)
        return doc

    def load(self, path):
        doc = self.desktop.loadComponentFromURL(self.url(path), "_blank", 0, self.props(Hidden=True))
        if doc is None:
            raise RuntimeError("the office suite could not open %s" % path)
        self.docs.append(doc)
        return doc

    def store(self, doc, temp_path, target_path, default_ext):
        name = FILTERS.get(extension(target_path)) or FILTERS[default_ext]
        doc.storeToURL(self.url(temp_path), self.props(FilterName=name, Overwrite=True))

    def export_pdf(self, doc, temp_path, kind):
        doc.storeToURL(self.url(temp_path), self.props(FilterName=PDF_FILTERS[kind], Overwrite=True))

    def close(self):
        for doc in self.docs:
            try:
                doc.close(True)
            except Exception:
                pass
        try:
            self.desktop.terminate()
        except Exception:
            pass  # the bridge goes away with the suite


# --- workbooks ------------------------------------------------------------------------------------------------


def column_letters(index):  # 0-based -> "A"
    out = ""
    index += 1
    while index:
        index, rem = divmod(index - 1, 26)
        out = chr(65 + rem) + out
    return out


def parse_start_cell(text):
    """'c5' -> (row 5, column 3), 1-based; anything unparsable is (1, 1)."""
    text = text_of(text).strip().upper().replace("$", "")
    letters = ""
    i = 0
    while i < len(text) and "A" <= text[i] <= "Z":
        letters += text[i]
        i += 1
    digits = text[i:]
    if not letters or not digits.isdigit() or int(digits) < 1:
        return 1, 1
    col = 0
    for ch in letters:
        col = col * 26 + (ord(ch) - 64)
    return int(digits), col


def table_of(spec):
    data = spec.get("data")
    if isinstance(data, list) and data and all(isinstance(d, dict) for d in data):
        columns = []
        for record in data:
            for key in record:
                if key not in columns:
                    columns.append(key)
        return columns, [[record.get(c) for c in columns] for record in data]
    columns = spec.get("columns") if isinstance(spec.get("columns"), list) else []
    rows = []
    for row in as_list(spec.get("rows")):
        if isinstance(row, dict):
            rows.append([row.get(text_of(c)) for c in columns])
        elif isinstance(row, list):
            rows.append(row)
        else:
            rows.append([row])
    return [text_of(c) for c in columns], rows


def sheet_is_empty(sheet):
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    addr = cursor.getRangeAddress()
    return addr.EndRow == 0 and addr.EndColumn == 0 and sheet.getCellByPosition(0, 0).getType().value == "EMPTY"


def used_address(sheet):
    cursor = sheet.createCursor()
    cursor.gotoStartOfUsedArea(False)
    cursor.gotoEndOfUsedArea(True)
    a = cursor.getRangeAddress()
    return "%s%d:%s%d" % (column_letters(a.StartColumn), a.StartRow + 1, column_letters(a.EndColumn), a.EndRow + 1)


def used_row_end(sheet):
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    return cursor.getRangeAddress().EndRow + 1


def write_grid(sheet, row, col, grid, formulas):
    """Writes the grid from the 1-based (row, col); texts stay texts, unless formulas are allowed."""
    if not grid:
        return
    width = max(len(line) for line in grid)
    if width == 0:
        return
    data = []
    formula_cells = []
    for r, line in enumerate(grid):
        out = []
        for c in range(width):
            value = line[c] if c < len(line) else None
            if isinstance(value, bool):
                value = "TRUE" if value else "FALSE"
            elif isinstance(value, (int, float)):
                value = float(value)
            elif value is None:
                value = ""
            else:
                value = text_of(value)
                if formulas and value.startswith("="):
                    formula_cells.append((r, c, value))
            out.append(value)
        data.append(tuple(out))
    block = sheet.getCellRangeByPosition(col - 1, row - 1, col - 1 + width - 1, row - 1 + len(data) - 1)
    block.setDataArray(tuple(data))
    for r, c, value in formula_cells:
        sheet.getCellByPosition(col - 1 + c, row - 1 + r).setFormula(value)


def autofit(sheet):
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    last = cursor.getRangeAddress().EndColumn
    columns = sheet.getColumns()
    for i in range(last + 1):
        columns.getByIndex(i).OptimalWidth = True


def write_sheet(sheet, spec, formulas):
    if spec.get("clear_sheet"):
        sheet.clearContents(CLEAR_ALL_BUT_OBJECTS)
    row, col = parse_start_cell(spec.get("start_cell") or "A1")
    columns, rows = table_of(spec)
    write_grid(sheet, row, col, ([columns] if columns else []) + rows, formulas)
    if spec.get("autofit", True) is not False:
        autofit(sheet)
    return len(rows)


def unique_sheet_name(doc, name):
    sheets = doc.getSheets()
    candidate, n = name, 2
    while sheets.hasByName(candidate):
        suffix = " (%d)" % n
        candidate = name[: 31 - len(suffix)] + suffix
        n += 1
    return candidate


def find_sheet(doc, name):
    sheets = doc.getSheets()
    name = text_of(name).strip()
    if not name:
        return sheets.getByIndex(0)
    for i in range(sheets.getCount()):
        sheet = sheets.getByIndex(i)
        if sheet.getName().strip().lower() == name.lower():
            return sheet
    new_name = unique_sheet_name(doc, name[:31])
    sheets.insertNewByName(new_name, sheets.getCount())
    return sheets.getByName(new_name)


def add_chart(doc, spec):
    from com.sun.star.awt import Rectangle

    sheet = find_sheet(doc, spec.get("sheet") or spec.get("sheet_name") or "Sheet1")
    rng = text_of(spec.get("range") or spec.get("data_range") or used_address(sheet))
    cell_range = sheet.getCellRangeByName(rng.split("!")[-1])
    requested = text_of(spec.get("chart_type") or spec.get("type") or "column")
    service, vertical = CHART_TYPES.get(requested.strip().lower(), CHART_TYPES["column"])

    def number(key, default):
        try:
            return float(spec.get(key, default))
        except (TypeError, ValueError):
            return float(default)

    rect = Rectangle()
    rect.X, rect.Y = int(number("left", 320) * POINT), int(number("top", 20) * POINT)
    rect.Width, rect.Height = int(number("width", 520) * POINT), int(number("height", 280) * POINT)
    charts = sheet.getCharts()
    # Object names are unique across the whole workbook, not per sheet.
    sheets = doc.getSheets()
    taken = set()
    for i in range(sheets.getCount()):
        taken.update(sheets.getByIndex(i).getCharts().getElementNames())
    n = 1
    while "Chart %d" % n in taken:
        n += 1
    name = "Chart %d" % n
    charts.addNewByName(name, rect, (cell_range.getRangeAddress(),), True, True)
    chart = charts.getByName(name).getEmbeddedObject()
    diagram = chart.createInstance(service)
    chart.setDiagram(diagram)
    if vertical is not None:
        diagram.Vertical = vertical
    title = spec.get("title")
    if title:
        chart.HasMainTitle = True
        chart.getTitle().String = text_of(title)
    for key, alt, flag, getter in (("category_title", "x_title", "HasXAxisTitle", "getXAxisTitle"),
                                   ("value_title", "y_title", "HasYAxisTitle", "getYAxisTitle")):
        axis_title = spec.get(key) or spec.get(alt)
        if axis_title:
            try:
                setattr(diagram, flag, True)
                getattr(diagram, getter)().String = text_of(axis_title)
            except Exception:
                pass  # a chart kind without that axis
    return {"sheet": sheet.getName(), "range": rng, "title": text_of(title) if title else "",
            "chart_type": requested}


def excel(suite, request):
    op, payload, path, temp = request["operation"], request["payload"], request["path"], request["temp_path"]
    formulas = payload.get("formulas") is True
    if op == "build_workbook":
        doc = suite.new("scalc")
        sheets = doc.getSheets()
        specs = [s for s in as_list(payload.get("sheets")) if isinstance(s, dict)]
        if not specs:
            specs = [dict(payload, name="Sheet1")]
        for i, spec in enumerate(specs):
            if i == 0:
                sheet = sheets.getByIndex(0)
                if spec.get("name"):
                    sheet.setName(text_of(spec["name"])[:31])
            else:
                name = unique_sheet_name(doc, text_of(spec.get("name") or "Sheet%d" % (i + 1))[:31])
                sheets.insertNewByName(name, sheets.getCount())
                sheet = sheets.getByName(name)
            sheet.clearContents(CLEAR_ALL_BUT_OBJECTS)
            write_sheet(sheet, spec, formulas)
        charts, warnings = [], []
        for spec in as_list(payload.get("charts")):
            if not isinstance(spec, dict):
                continue
            try:
                charts.append(add_chart(doc, spec))
            except Exception as exc:
                warnings.append("skipped chart: %s" % exc)
        suite.store(doc, temp, path, "xlsx")
        return {"ok": True, "result": {"path": path, "charts": charts, "message": "workbook saved: %s" % path},
                "warnings": warnings}
    doc = suite.load(path)
    if op == "write_sheet":
        sheet = find_sheet(doc, payload.get("sheet") or payload.get("sheet_name") or payload.get("name") or "")
        n = write_sheet(sheet, payload, formulas)
        suite.store(doc, temp, path, "xlsx")
        return {"ok": True, "result": {"path": path, "sheet": sheet.getName(), "rows": n,
                                       "message": "sheet updated: %s rows=%d" % (path, n)}}
    if op == "append_rows":
        sheet = find_sheet(doc, payload.get("sheet") or payload.get("sheet_name") or "")
        columns, rows = table_of(payload)
        # The first free row below the used range; an empty sheet starts at row 1.
        row = 1 if sheet_is_empty(sheet) else used_row_end(sheet) + 1
        grid = ([columns] if payload.get("include_header") is True and columns else []) + rows
        write_grid(sheet, row, 1, grid, formulas)
        if payload.get("autofit", True) is not False:
            autofit(sheet)
        suite.store(doc, temp, path, "xlsx")
        return {"ok": True, "result": {"path": path, "sheet": sheet.getName(), "rows": len(rows),
                                       "message": "rows appended: %s rows=%d" % (path, len(rows))}}
    if op == "add_chart":
        chart = add_chart(doc, payload)
        suite.store(doc, temp, path, "xlsx")
        return {"ok": True, "result": {"path": path, "chart": chart, "message": "chart added: %s" % path}}
    if op == "export_pdf":
        suite.export_pdf(doc, temp, "calc")
        return {"ok": True, "result": "pdf exported: %s" % request["pdf_path"]}
    return {"ok": False, "result": "unsupported office operation: %s" % op}


def word(suite, request):
    doc = suite.load(request["path"])
    suite.export_pdf(doc, request["temp_path"], "writer")
    return {"ok": True, "result": "pdf exported: %s" % request["pdf_path"]}


# --- presentations --------------------------------------------------------------------------------------------


class Slides:
    def __init__(self, suite, doc, palettes):
        self.suite, self.doc, self.palettes = suite, doc, palettes
        self.warnings = []

    def rgb(self, value, fallback):
        """A colour of the payload (six hex digits or three integers) as the suite's integer."""
        if value is None:
            value = fallback
        if isinstance(value, str):
            text = value[1:] if value.startswith("#") else value
            if len(text) == 6:
                try:
                    return int(text, 16)
                except ValueError:
                    pass
            return 0x1E304E
        if isinstance(value, list) and len(value) == 3 and all(
                isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255 for v in value):
            return (value[0] << 16) | (value[1] << 8) | value[2]
        return 0x1E304E

    def shape(self, page, kind, box):
        from com.sun.star.awt import Point, Size

        shape = self.doc.createInstance("com.sun.star.drawing." + kind)
        page.add(shape)
        pos, size = Point(), Size()
        pos.X, pos.Y = int(box[0] * POINT), int(box[1] * POINT)
        size.Width, size.Height = int(box[2] * POINT), int(box[3] * POINT)
        shape.setPosition(pos)
        shape.setSize(size)
        return shape

    def text_box(self, page, box, text, size, colour, bold=False, bullets=False):
        shape = self.shape(page, "TextShape", box)
        shape.TextAutoGrowHeight = False
        shape.TextWordWrap = True
        shape.setString(text)
        cursor = shape.getText().createTextCursor()
        cursor.gotoStart(False)
        cursor.gotoEnd(True)
        cursor.CharFontName = "Aptos"
        cursor.CharHeight = size
        cursor.CharWeight = 150.0 if bold else 100.0
        cursor.CharColor = colour
        if bullets:
            self.bulleted(shape)
        return shape

    def bulleted(self, shape):
        try:
            rules = shape.NumberingRules
            level = list(rules.getByIndex(0))
            for p in level:
                if p.Name == "NumberingType":
                    p.Value = 6  # numbering type 6: a bullet character (BulletChar below)
                elif p.Name == "BulletChar":
                    p.Value = "\u2022"
            self.suite.uno.invoke(rules, "replaceByIndex",
                                  (0, self.suite.uno.Any("[]com.sun.star.beans.PropertyValue", tuple(level))))
            shape.NumberingRules = rules
            paragraphs = shape.getText().createEnumeration()
            while paragraphs.hasMoreElements():
                para = paragraphs.nextElement()
                para.NumberingIsNumber = True
                para.NumberingLevel = 0
        except Exception:
            pass  # a suite without numbering rules on text shapes: the text stays plain

    def picture(self, page, path, box):
        import os

        if not path:
            return False
        if not os.path.isfile(path):
            self.warnings.append("skipped image %s (not found)" % path)
            return False
        if os.path.getsize(path) > MAX_IMAGE_BYTES:
            self.warnings.append("skipped image %s (larger than %d MB)" % (path, MAX_IMAGE_BYTES // (1024 * 1024)))
            return False
        provider = self.suite.ctx.ServiceManager.createInstanceWithContext(
            "com.sun.star.graphic.GraphicProvider", self.suite.ctx)
        try:
            graphic = provider.queryGraphic(self.suite.props(URL=self.suite.url(path)))
        except Exception:
            graphic = None
        if graphic is None:
            self.warnings.append("skipped image %s (not an image)" % path)
            return False
        if box[2] is None or box[3] is None:
            size = graphic.Size100thMM
            if size.Width <= 0 or size.Height <= 0:
                px = graphic.SizePixel
                size.Width, size.Height = int(px.Width * 2540 / 96), int(px.Height * 2540 / 96)
            box = (box[0], box[1], size.Width / POINT, size.Height / POINT)
        shape = self.shape(page, "GraphicObjectShape", box)
        shape.Graphic = graphic
        return True

    def fill(self, page, spec):
        theme = text_of(spec.get("theme") or self.palettes["theme"]).strip().lower()
        palette = self.palettes["slide"].get(theme, self.palettes["slide"]["vivi"])
        background = self.doc.createInstance("com.sun.star.drawing.Background")
        background.FillStyle = self.suite.uno.Enum("com.sun.star.drawing.FillStyle", "SOLID")
        background.FillColor = self.rgb(spec.get("background_color"), palette["bg"])
        page.Background = background
        layout = text_of(spec.get("layout") or "").strip().lower()
        wide = layout in WIDE_LAYOUTS
        if spec.get("title"):
            self.text_box(page, (36, 20, 640, 42), text_of(spec["title"]), 26,
                          self.rgb(spec.get("title_color"), palette["ink"]), bold=True)
        if spec.get("subtitle"):
            self.text_box(page, (48, 62, 620, 28), text_of(spec["subtitle"]), 16,
                          self.rgb(spec.get("subtitle_color"), palette["muted"]))
        bullets = [text_of(b) for b in as_list(spec.get("bullets"))]
        if bullets:
            self.text_box(page, (48, 98, 286, 212) if wide else (48, 98, 620, 260), "\r\n".join(bullets), 20,
                          self.rgb(spec.get("bullet_color"), palette["ink"]), bullets=True)
        notes = spec.get("notes") or spec.get("speaker_notes")
        if notes:
            self.text_box(page, (48, 390, 620, 64), text_of(notes), 14,
                          self.rgb(spec.get("notes_color"), palette["muted"]))
        if isinstance(spec.get("table"), dict):
            self.table(page, spec["table"])
        if spec.get("image_path"):
            self.picture(page, text_of(spec["image_path"]),
                         (352, 104, 300, 250) if wide else (54, 120, 540, 300))
        images = [i for i in as_list(spec.get("images")) if isinstance(i, dict)]
        grid = len(images) >= 2 and not any("left" in i for i in images)
        for n, item in enumerate(images):
            path = text_of(item.get("path") or item.get("image_path") or "")
            if grid:
                if n >= len(IMAGE_GRID):
                    break
                box = IMAGE_GRID[n]
            else:
                box = (item.get("left", 54), item.get("top", 120), item.get("width"), item.get("height"))
            self.picture(page, path, box)
        for i, stat in enumerate([s for s in as_list(spec.get("stats")) if isinstance(s, dict)][:4]):
            left = 44 + i * 164
            rect = self.shape(page, "RectangleShape", (left, 336, 148, 92))
            rect.FillColor = self.rgb(stat.get("color"), palette["accent"])
            rect.LineStyle = self.suite.uno.Enum("com.sun.star.drawing.LineStyle", "NONE")
            value = stat.get("value") if stat.get("value") not in (None, "") else stat.get("number")
            self.text_box(page, (left + 12, 346, 124, 34), text_of(value) if value not in (None, "") else "-",
                          24, self.rgb(stat.get("value_color"), palette["ink"]), bold=True)
            self.text_box(page, (left + 12, 382, 124, 28), text_of(stat.get("label") or stat.get("title") or ""),
                          12, self.rgb(stat.get("label_color"), palette["ink"]))

    def table(self, page, spec):
        columns = spec.get("columns") if isinstance(spec.get("columns"), list) else []
        rows = [r for r in as_list(spec.get("rows")) if isinstance(r, list)]
        grid = ([columns] if columns else []) + rows
        width = max((len(r) for r in grid), default=0)
        if width == 0:
            return
        shape = self.shape(page, "TableShape", (44, 104, 620, 220))
        model = shape.Model
        if width > 1:
            model.getColumns().insertByIndex(model.getColumns().getCount(), width - model.getColumns().getCount())
        if len(grid) > 1:
            model.getRows().insertByIndex(model.getRows().getCount(), len(grid) - model.getRows().getCount())
        for r, line in enumerate(grid):
            for c in range(width):
                model.getCellByPosition(c, r).setString(text_of(line[c]) if c < len(line) else "")

    def add(self, spec):
        pages = self.doc.getDrawPages()
        page = pages.insertNewByIndex(pages.getCount() - 1)
        page.Layout = 20  # no placeholders: every shape comes from the action's slide
        self.fill(page, spec)
        return page


def slide_index(payload, count):
    for key in ("slide_index", "index"):
        if payload.get(key) not in (None, ""):
            try:
                n = int(payload[key])
            except (TypeError, ValueError):
                n = 0
            break
    else:
        n = 1
    if n < 1 or n > count:
        raise IndexError("slide index out of range: %d" % n)
    return n


def replace_in_shape(shape, find, replacement):
    """Replaces every occurrence in the shape's text, keeping the formatting of the text around it."""
    text = shape.getString()
    starts = []
    i = text.find(find)
    while i >= 0:
        starts.append(i)
        i = text.find(find, i + len(find))
    for start in reversed(starts):  # from the end, so earlier positions stay valid
        cursor = shape.getText().createTextCursor()
        cursor.gotoStart(False)
        cursor.goRight(start, False)
        cursor.goRight(len(find), True)
        cursor.setString(replacement)


def powerpoint(suite, request):
    op, payload, path, temp = request["operation"], request["payload"], request["path"], request["temp_path"]
    palettes = dict(request["palettes"], theme=payload.get("theme") or "vivi")
    if op == "build_presentation":
        doc = suite.new("simpress")
        pages = doc.getDrawPages()
        # A new presentation has one empty slide, removed once the first slide exists; its size is the deck's.
        first = pages.getByIndex(0)
        first.Width, first.Height = int(SLIDE_WIDTH_PT * POINT), int(SLIDE_HEIGHT_PT * POINT)
        slides = Slides(suite, doc, palettes)
        specs = [s for s in as_list(payload.get("slides")) if isinstance(s, dict)]
        for spec in specs:
            slides.add(spec)
        if specs:
            pages.remove(pages.getByIndex(0))
        suite.store(doc, temp, path, "pptx")
        return {"ok": True, "result": "presentation saved: %s" % path, "warnings": slides.warnings}
    doc = suite.load(path)
    pages = doc.getDrawPages()
    slides = Slides(suite, doc, palettes)
    spec = payload.get("slide") if isinstance(payload.get("slide"), dict) else {}
    try:
        if op == "add_slide":
            slides.add(spec)
            message = "slide added: %s" % path
        elif op in ("update_slide", "delete_slide", "duplicate_slide"):
            n = slide_index(payload, pages.getCount())
            page = pages.getByIndex(n - 1)
            if op == "update_slide":
                while page.getCount():
                    page.remove(page.getByIndex(0))
                slides.fill(page, spec)
                message = "slide updated: %s#%d" % (path, n)
            elif op == "delete_slide":
                pages.remove(page)
                message = "slide deleted: %s#%d" % (path, n)
            else:
                doc.duplicate(page)
                message = "slide duplicated: %s#%d" % (path, n)
        elif op == "replace_text":
            find, replacement = find_and_replacement(payload)
            if not find:
                return {"ok": False, "result": "find required"}
            n = 0
            for i in range(pages.getCount()):
                page = pages.getByIndex(i)
                for j in range(page.getCount()):
                    shape = page.getByIndex(j)
                    if not hasattr(shape, "getString") or find not in shape.getString():
                        continue
                    n += 1
                    replace_in_shape(shape, find, text_of(replacement))
            message = "text replaced in %d shape(s): %s" % (n, path)
        elif op == "export_pdf":
            suite.export_pdf(doc, temp, "impress")
            return {"ok": True, "result": "pdf exported: %s" % request["pdf_path"]}
        else:
            return {"ok": False, "result": "unsupported office operation: %s" % op}
    except IndexError as exc:
        return {"ok": False, "result": str(exc)}
    suite.store(doc, temp, path, "pptx")
    return {"ok": True, "result": message, "warnings": slides.warnings}


def main():
    request = json.loads(sys.stdin.read())
    try:
        import uno  # noqa: F401
    except ImportError:
        emit({"ok": False, "missing": "python3-uno"})
        return
    suite = None
    try:
        suite = Suite(request)
        handler = {"excel": excel, "word": word, "powerpoint": powerpoint,
                   "probe": lambda s, r: {"ok": True, "result": "connected"}}[request["app"]]
        emit(handler(suite, request))
    except Exception as exc:
        emit({"ok": False, "error": True, "result": "%s: %s" % (type(exc).__name__, getattr(exc, "Message", "") or exc)})
    finally:
        if suite is not None:
            suite.close()


if __name__ == "__main__":
    main()
