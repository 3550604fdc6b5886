#pragma once

#include <cstddef>

#include <QBrush>
#include <QTableWidget>
#include <QTableWidgetItem>

// A table cell that shows green, centred text. A long capture holds millions of these, so the
// cell keeps its text itself (sharing it with every other cell of the same text) and answers the
// colour and the alignment rather than storing them; a role set explicitly is still stored and wins.
class TrafficItem final : public QTableWidgetItem {
public:
    explicit TrafficItem(const QString& text) : QTableWidgetItem(UserType), text_(text) {}

    QVariant data(int role) const override
    {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return text_;
        case Qt::ForegroundRole:
        case Qt::TextAlignmentRole: {
            QVariant stored = QTableWidgetItem::data(role);
            if (stored.isValid())
                return stored;
            static const QVariant green = QBrush(Qt::green);
            static const QVariant centre = QVariant(int(Qt::AlignCenter));
            return role == Qt::ForegroundRole ? green : centre;
        }
        default:
            return QTableWidgetItem::data(role);
        }
    }

    void setData(int role, const QVariant& value) override
    {
        if (role != Qt::DisplayRole && role != Qt::EditRole) {
            QTableWidgetItem::setData(role, value);
            return;
        }
        QString text = value.toString();
        if (text == text_)
            return;
        text_ = std::move(text);
        // Tell the views, as the base class does for the roles it stores.
        if (const QTableWidget* view = tableWidget()) {
            const QModelIndex index = view->model()->index(row(), column());
            emit view->model()->dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
        }
    }

    QTableWidgetItem* clone() const override { return new TrafficItem(*this); }

    static void* operator new(std::size_t size);
    static void operator delete(void* cell) noexcept;

private:
    QString text_;
};
