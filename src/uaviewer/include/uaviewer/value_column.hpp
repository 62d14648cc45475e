#pragma once
// Keeps the value column in sight at any width: when the table narrows, the name column gives up
// width down to a minimum, and it takes it back, up to the width it had (its initial width, or
// what the operator dragged it to), when the table widens again.
#include <QObject>

class QTableWidget;
class QWidget;

namespace uaviewer {

class ValueColumnKeeper : public QObject {
  public:
    static constexpr int value_min_width = 120;
    static constexpr int name_min_width = 60;

    // Watches table, whose column 0 holds the names; owned by it.
    explicit ValueColumnKeeper(QTableWidget* table);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _fit();

    QTableWidget* _table;
    QWidget* _viewport;
    int _name_width;  // the width the name column has when there is room
    bool _fitting = false;
};

}  // namespace uaviewer
