// The frame-time histogram (see pyx/frametimer.h).
#include <pyx/frametimer.h>

#include <QMutexLocker>
#include <QtDebug>

namespace Velmont::Pyx {

namespace {

// More than a minute of recorded frames starts a new histogram.
const unsigned kFlushTotalUS = 60000000;

}  // namespace

HistogramFrameTimes::HistogramFrameTimes() = default;

HistogramFrameTimes::~HistogramFrameTimes() { clear(); }

void HistogramFrameTimes::addFrameTimeUS(unsigned us) {
  // Integer division rounds the time down to a multiple of the step: with a step of 100, 250 us
  // falls into bin 200. The step must not be zero.
  const unsigned bin = us / _frameTimeStep * _frameTimeStep;
  // The bin is compared, not the raw time, so a bin equal to the maximum is still recorded. A
  // longer frame changes no counter.
  if (bin > _frameTimeMax) return;
  // The total is read under the lock, which is released while flush() runs:
  // a derived flush may print, or take the lock itself.
  bool full;
  {
    QMutexLocker lock(&_mutex);
    full = _totalUS > kFlushTotalUS;
  }
  // The total tested excludes the current frame: the frame that crosses the limit stays in the old
  // histogram, and the next one to arrive triggers the flush and is counted after it.
  if (full) flush();
  QMutexLocker lock(&_mutex);
  const unsigned count = ++_bins[bin];
  // The strict comparison keeps the earlier bin as the mode when two bins tie.
  if (_modeCount < count) {
    _modeCount = count;
    _modeBin = bin;
  }
  _frames++;
  // Sums rounded bins, not raw times, so the total can fall short of the time measured.
  _totalUS += bin;
  if (bin < _minUS) _minUS = bin;
}

// The caller must already hold _mutex.
void HistogramFrameTimes::clearLocked() {
  if (_frames == 0) return;
  _bins.clear();
  _frames = 0;
  _totalUS = 0;
  // Starts at the top of the range so that a recorded bin can only lower it.
  _minUS = _frameTimeMax;
  _modeBin = 0;
  _modeCount = 0;
}

void HistogramFrameTimes::clear() {
  QMutexLocker lock(&_mutex);
  clearLocked();
}

void HistogramFrameTimes::flush() { clear(); }

void HistogramFrameTimes::dump() {
  QMutexLocker lock(&_mutex);
  if (_frames == 0) return;
  // A tenth of the peak, rounded down: with a peak of 50, a bin of 6 gets '|' and a bin of 5 stays
  // blank. Below a peak of 10 the threshold is 0, so each bin is marked.
  const unsigned threshold = _modeCount / 10;
  qDebug("TIME DUMP %6u frames %6u us %6u us", _frames, _totalUS, _minUS);
  for (auto it = _bins.constBegin(); it != _bins.constEnd(); ++it) {
    const char mark = it.key() == _modeBin ? '<' : it.value() > threshold ? '|' : ' ';
    qDebug("      %6u us %6u %c", it.key(), it.value(), mark);
  }
}

QMap<unsigned, unsigned> HistogramFrameTimes::bins() const {
  QMutexLocker lock(&_mutex);
  // The copy is made under the lock, so later frames do not alter what the caller holds.
  return _bins;
}

unsigned HistogramFrameTimes::frames() const {
  QMutexLocker lock(&_mutex);
  return _frames;
}

unsigned HistogramFrameTimes::totalUS() const {
  QMutexLocker lock(&_mutex);
  return _totalUS;
}

unsigned HistogramFrameTimes::minUS() const {
  QMutexLocker lock(&_mutex);
  return _minUS;
}

unsigned HistogramFrameTimes::modeBin() const {
  QMutexLocker lock(&_mutex);
  return _modeBin;
}

unsigned HistogramFrameTimes::modeCount() const {
  QMutexLocker lock(&_mutex);
  return _modeCount;
}

}  // namespace Velmont::Pyx
