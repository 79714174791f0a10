#pragma once

#include <QRect>
#include <QWidget>
#include <functional>

class QPainter;

// A view whose drawing is a callback: it is handed the view's painter and the rectangle to
// redraw. Without a callback the view draws nothing. Its coordinates are flipped (y down), as
// every Qt widget's are.
class LVCustomizableView : public QWidget {
 public:
  using DrawBlock = std::function<void(QPainter& context, const QRect& dirtyRect)>;

  // isFlipped is accepted for symmetry with the other views and not used: always flipped.
  LVCustomizableView(const QRect& frame, bool isFlipped, QWidget* parent = nullptr);
  explicit LVCustomizableView(const QRect& frame = {}, QWidget* parent = nullptr);

  // Keeps a copy of the callback and schedules a redraw of the whole view.
  void setDrawBlock(DrawBlock block);
  bool hasDrawBlock() const { return static_cast<bool>(drawBlock); }
  bool isFlipped() const { return true; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DrawBlock drawBlock;
};
