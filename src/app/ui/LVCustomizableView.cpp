/*
 * Hands each paint event to a stored callback; the painter lives on the stack for that one call,
 * so the callback must not keep a reference to it.
 */
#include "ui/LVCustomizableView.h"

#include <QPaintEvent>
#include <QPainter>

LVCustomizableView::LVCustomizableView(const QRect& frame, bool /*isFlipped*/, QWidget* parent)
    : LVCustomizableView(frame, parent) {}

LVCustomizableView::LVCustomizableView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
}

void LVCustomizableView::setDrawBlock(DrawBlock block) {
  drawBlock = std::move(block);
  update();
}

void LVCustomizableView::paintEvent(QPaintEvent* event) {
  if (!drawBlock) return;
  QPainter context(this);
  drawBlock(context, event->rect());
}
