#include "uaviewer/value_column.hpp"

#include <algorithm>

#include <QEvent>
#include <QHeaderView>
#include <QTableWidget>

namespace uaviewer {

ValueColumnKeeper::ValueColumnKeeper(QTableWidget* table)
    : QObject(table),
      _table(table),
      _viewport(table->viewport()),
      _name_width(table->columnWidth(0)) {
    _viewport->installEventFilter(this);
    // A width the operator drags the name column to is the one to come back to.
    connect(table->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int logical, int, int new_size) {
                if (logical == 0 && !_fitting)
                    _name_width = new_size;
            });
}

bool ValueColumnKeeper::eventFilter(QObject* watched, QEvent* event) {
    // The type first: the viewport's last events come while the table is being destroyed.
    if (event->type() == QEvent::Resize && watched == _viewport)
        _fit();
    return QObject::eventFilter(watched, event);
}

void ValueColumnKeeper::_fit() {
    const int room = _viewport->width() - value_min_width;
    const int width = std::min(_name_width, std::max(name_min_width, room));
    if (width == _table->columnWidth(0))
        return;
    _fitting = true;
    _table->setColumnWidth(0, width);
    _fitting = false;
}

}  // namespace uaviewer
