// Times, frames and dates: frame snapping, the texts of the four time
// systems (SMPTE and film cases, timecodes read back), round time steps,
// the packed dates against Python's datetime for every day from 1900 to
// 2100, date steps against date + timedelta, and the handlers of the
// "time", "datetime", "date" and "timeofday" value types.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/exotype.h>
#include <brevik/sunpos.h>
#include <brevik/units.h>

#include "faultinject.h"
#include "pyoracle.h"
#include "valuetypes.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartValueTypes, StopValueTypes, true);

class TimeDate : public ::testing::Test {
 protected:
  void TearDown() override {
    TimeSystemSet(0);
    TimeGlobalSetFPS(30);
    TimeGlobalSetFPFt(18.3);
    TimeGlobalSetFrameSnap(1);
  }
};

std::string Time(double seconds, int32_t width = 32) {
  char b[64];
  memset(b, 'Z', sizeof b);
  EncodeTime(b, seconds, width);
  EXPECT_EQ(b[width], 'Z') << "wrote past the width";
  return b;
}

// A value of a type, freed at the end of the scope.
struct Value {
  ExoType *type;
  void *v;
  explicit Value(const char *name) : type(ExoTypeLookup(0, name)), v(type->alloc(type)) {}
  ~Value() { type->free(type, v); }
  double &d() { return *(double *)v; }
  void parse(const char *text) { EXPECT_EQ(type->method(type, v, EXO_M_PARSE, (void *)text), 1); }
  void parseRaw(const char *text) { EXPECT_EQ(type->method(type, v, EXO_M_PARSERAW, (void *)text), 1); }
  std::string text(int32_t capacity = 64, uint32_t op = EXO_I_DISPLAY) {
    char b[128];
    memset(b, 'Z', sizeof b);
    ExoTextBuffer tb = {b, capacity};
    EXPECT_NE(type->info(type, v, op, &tb), nullptr);
    EXPECT_EQ(b[capacity], 'Z') << type->name << " wrote past its buffer";
    return b;
  }
  std::string raw() { return text(64, EXO_I_RAW); }
  int detent() { return (int)(intptr_t)type->info(type, v, EXO_I_DETENT, nullptr); }
  void step(int32_t count, uint32_t flags) {
    ExoStep s = {0, count, flags};
    EXPECT_EQ(type->method(type, v, EXO_M_STEP, &s), 1);
  }
};

TEST_F(TimeDate, Frames) {
  double q = -1;
  EXPECT_EQ(TimeToFrame(1.0, nullptr), 30);
  EXPECT_EQ(TimeToFrame(0.99999, &q), 30); // above 0.9995: the next frame
  EXPECT_EQ(q, 0);
  EXPECT_EQ(TimeToFrame(1.01, &q), 30);
  EXPECT_NEAR(q, 0.3, 1e-9);
  EXPECT_EQ(TimeToFrame(1.02, nullptr), 31);
  EXPECT_EQ(TimeToFrame(1.0101, nullptr), 30);
  EXPECT_EQ(TimeToFrame(1.00001, &q), 30); // below 0.0005: this frame
  EXPECT_EQ(q, 0);
  EXPECT_EQ(TimeToFrame(-1.02, &q), -30); // a negative fraction is 0
  EXPECT_EQ(q, 0);
  EXPECT_EQ(TimeToFrame(1e300, nullptr), INT32_MAX);
  EXPECT_EQ(TimeToFrame(-1e300, nullptr), INT32_MIN);
  EXPECT_EQ(TimeToFrame(NAN, &q), 0);
  EXPECT_EQ(TimeToFrameWithFPS(2.0, nullptr, 24), 48);
  EXPECT_EQ(FrameToTime(45), 1.5);
  EXPECT_EQ(FrameToTimeWithFPS(48, 24), 2);
  TimeGlobalSetFPS(0);
  TimeGlobalSetFPS(-24);
  TimeGlobalSetFPS(NAN);
  EXPECT_EQ(TimeGlobalFPS(), 30);
  TimeGlobalSetFPS(25);
  EXPECT_EQ(TimeToFrame(1.0, nullptr), 25);
}

TEST_F(TimeDate, TimeTexts) {
  struct Case {
    int32_t system;
    double seconds;
    const char *text;
  } cases[] = {
      {2, 3725.5, "01:02:05:15"}, {2, 65.5, "01:05:15"},   {2, 3661.5, "01:01:01:15"},
      {2, 90.5, "01:30:15"},      {2, -1.5, "-00:01:15"},  {2, 0, "00:00:00"},
      {0, 2, "2.0 s"},            {0, 1.5, "1.5 s"},       {0, -0.0001, "0.0 s"},
      {0, 1.23456, "1.235 s"},    {1, 2, "60"},            {1, 1.5, "45"},
      {1, 1.01, "30.3"},          {3, 10, "16' +08"},      {3, -10, "-16' +08"},
      {3, 0.5, "0' +15"},
      // A frames field that rounds up to a whole second carries.
      {2, 0.99, "00:01:00"},      {2, 59.99, "01:00:00"},  {2, 3599.99, "01:00:00:00"},
      {2, -0.99, "-00:01:00"},
  };
  for (const Case &c : cases) {
    TimeSystemSet(c.system);
    EXPECT_EQ(Time(c.seconds), c.text) << c.system << " " << c.seconds;
  }
  TimeSystemSet(2);
  TimeGlobalSetFPS(29.97);
  EXPECT_EQ(Time(0.999), "00:01:00"); // 29.94 frames round to a 30th: the next second
  EXPECT_EQ(Time(0.98), "00:00:29");
  TimeGlobalSetFPS(30);
  TimeSystemSet(1);
  EXPECT_EQ(Time(1e30, 8), "3e+31"); // above 1e20: "%g"
  EXPECT_EQ(Time(123456, 6), "***");
  TimeSystemSet(0);
  EXPECT_EQ(Time(123456, 6), "*** s");
  TimeSystemSet(2);
  EXPECT_EQ(Time(3725.5, 6), "01:02"); // texts are cut to the width
  EXPECT_EQ(Time(1e300), "1e+300 s"); // no timecode of a number that large
  EXPECT_EQ(Time(NAN), "nan s");
  TimeSystemSet(3);
  EXPECT_EQ(Time(123 / 30.0), "6' +14"); // 123 frames, though 123 / 30 * 30 falls just short of 123
  EXPECT_EQ(Time(-INFINITY), "-inf s");
  // Every system and width keeps inside the buffer.
  for (int32_t system = 0; system <= 4; system++) {
    TimeSystemSet(system);
    for (double t : {0.0, -1.5, 3725.5, 1e19, -1e300, (double)NAN, (double)INFINITY})
      for (int32_t width = 0; width <= 20; width++) {
        char b[40];
        memset(b, 'Z', sizeof b);
        EncodeTime(b, t, width);
        ASSERT_EQ(b[width], 'Z') << system << " " << t << " width " << width;
      }
  }
}

// Timecodes and film footage read back as the time they show: every whole
// frame of a few minutes at the common rates (a whole number of frames per
// foot, so footage is exact).
TEST_F(TimeDate, TimecodesReadBack) {
  std::mt19937_64 rng(205);
  std::uniform_int_distribution<int> frames(0, 24 * 3600 * 30);
  TimeGlobalSetFPFt(16);
  for (double fps : {24.0, 25.0, 30.0, 60.0}) {
    TimeGlobalSetFPS(fps);
    for (int32_t system : {1, 2, 3}) {
      TimeSystemSet(system);
      for (int n = 0; n < 500; n++) {
        double t = (frames(rng) % (int)(fps * 7200)) / fps * (n % 3 ? 1 : -1);
        std::string text = Time(t);
        EXPECT_NEAR(ParseTime(text.c_str()), t, 1e-9) << fps << " fps, system " << system << ": " << text;
      }
    }
  }
  TimeGlobalSetFPS(30);
  TimeSystemSet(0);
  EXPECT_DOUBLE_EQ(ParseTime("10:15"), 10.5);
  EXPECT_DOUBLE_EQ(ParseTime("12"), 12);
  EXPECT_DOUBLE_EQ(ParseTime("1:00 + 12f"), 1.4);
  TimeSystemSet(1); // a plain number counts frames
  EXPECT_DOUBLE_EQ(ParseTime("12"), 0.4);
  EXPECT_DOUBLE_EQ(ParseTime("2s"), 2);
  EXPECT_DOUBLE_EQ(ParseTime("15 + 2s"), 2.5);
  EXPECT_DOUBLE_EQ(ParseTime("2s * 2s"), 4 * 30); // a square of seconds: one rate multiplied back
  EXPECT_EQ(ParseTime(""), 0);
  EXPECT_EQ(ParseTime(nullptr), 0);
  TimeGlobalSetFPFt(18.3);
  TimeSystemSet(0);
  EXPECT_NEAR(ParseTime("2' +08"), (2 * 18.3 + 8) / 30, 1e-12);
}

TEST_F(TimeDate, RoundTimeSteps) {
  struct Case {
    int32_t system;
    double fps, seconds;
    int32_t group, mode;
    double want;
  } cases[] = {
      {0, 30, 45, 0, 0, 60},         {0, 30, 45, 0, -1, 30},      {0, 30, 7, 5, 0, 5},
      {0, 30, 7000, 5, 0, 7200},     {0, 30, 200, 0, 0, 120},     {0, 30, 0.25, 2, 0, 0.25},
      {2, 30, 0.25, 2, 0, 10 / 30.0}, // 7.5 frames are no whole frame: 10 frames
      {2, 30, 0.2, 5, 0, 0.2},        // 6 frames
      {2, 30, 0.001, 5, 0, 1 / 30.0}, // at least one frame while snapping
      {1, 30, 0.25, 2, 0, 10 / 30.0}, {1, 30, 4, 5, 0, 5},
      {1, 29.97, 4, 5, 0, 100 / 29.97}, // a fractional rate: always frames
      {3, 30, 0.3, 5, 0, 10 / 30.0},    // below a foot (0.61 s): frames
      {3, 30, 2.0, 5, -1, 2 * 18.3 / 30}, // 3.28 feet: down to 2 feet
      {3, 30, 2.0, 5, 0, 5 * 18.3 / 30},  // nearest: 5 feet
  };
  for (const Case &c : cases) {
    TimeSystemSet(c.system);
    TimeGlobalSetFPS(c.fps);
    EXPECT_NEAR(NiceTimeStep(c.seconds, c.group, c.mode), c.want, 1e-12)
        << c.system << " " << c.fps << " " << c.seconds;
  }
  TimeSystemSet(2);
  TimeGlobalSetFPS(30);
  TimeGlobalSetFrameSnap(0);
  EXPECT_NEAR(NiceTimeStep(0.001, 5, 0), 0.02 / 30, 1e-15); // 0.03 frames round to 0.02
}

// Every day from 1900 to 2100 with a random time of day (late in the day
// one time in four), against Python's datetime: day of the year, month and
// day, the packed date and date-time and what they unpack to; the date of a
// date-time is that of the moment rounded to the minute.
TEST_F(TimeDate, DatesMatchPython) {
  std::vector<double> days = RunPythonOracle(
      "import datetime, random\n"
      "random.seed(205)\n"
      "d = datetime.date(1900, 1, 1)\n"
      "while d.year <= 2100:\n"
      "    if random.randrange(4): t = (random.randrange(24), random.randrange(60), random.randrange(60))\n"
      "    else: t = (23, 59, random.randrange(60))\n"
      "    r = datetime.datetime(d.year, d.month, d.day, *t) + datetime.timedelta(seconds=30)\n"
      "    print(d.year, d.month, d.day, d.timetuple().tm_yday, *t, r.year, r.month, r.day)\n"
      "    d += datetime.timedelta(days=1)\n",
      "");
  ASSERT_EQ(days.size() % 10, 0u);
  ASSERT_EQ(days.size() / 10, 73414u);
  for (size_t i = 0; i < days.size(); i += 10) {
    int32_t y = (int32_t)days[i], m = (int32_t)days[i + 1], d = (int32_t)days[i + 2], doy = (int32_t)days[i + 3];
    int32_t hh = (int32_t)days[i + 4], mm = (int32_t)days[i + 5], ss = (int32_t)days[i + 6];
    int32_t ry = (int32_t)days[i + 7], rm = (int32_t)days[i + 8], rd = (int32_t)days[i + 9];
    ASSERT_EQ(MDYToDOY(m, d, y), doy) << y << "-" << m << "-" << d;
    int32_t month = 0;
    ASSERT_EQ(DOYToDOM(doy, y, &month), d);
    ASSERT_EQ(month, m);
    int32_t date = DateSet(m, d, y);
    ASSERT_EQ(date, y * 1000 + doy);
    int32_t gm, gd, gy;
    ASSERT_EQ(DateGet(date, &gm, &gd, &gy), doy);
    ASSERT_EQ(gm * 10000 + gd * 100 + (gy - y), m * 10000 + d * 100) << date;
    double dt = DateTimeSet(m, d, y, hh, mm, ss);
    ASSERT_NEAR(dt, y * 1000 + doy + (hh * 3600 + mm * 60 + ss) / 86400.0, 1e-9);
    ASSERT_EQ(DateTimeGetDate(dt, &gm, &gd, &gy), rm);
    ASSERT_EQ(gy * 10000 + gm * 100 + gd, ry * 10000 + rm * 100 + rd) << dt;
    int32_t h, mi;
    double s;
    ASSERT_EQ(DateTimeGetTime(dt, &h, &mi, &s), ss);
    ASSERT_EQ(h * 10000 + mi * 100 + (int)s, hh * 10000 + mm * 100 + ss) << dt;
  }
}

// Packing and unpacking around the year's ends and out-of-range fields.
TEST_F(TimeDate, PackedEdges) {
  EXPECT_EQ(DateSet(1, 1, 2020), 2020001);
  EXPECT_EQ(DateSet(12, 31, 2020), 2020366);
  // 31 December of a leap year stays in its year.
  int32_t m, d, y;
  EXPECT_EQ(DateGet(2020366, &m, &d, &y), 366);
  EXPECT_EQ(m * 100 + d, 1231);
  EXPECT_EQ(y, 2020);
  DateTimeGetDate(2020366.75, &m, &d, &y);
  EXPECT_EQ(m * 100 + d, 1231);
  EXPECT_EQ(y, 2020);
  // A day past the year's length is in the next year.
  EXPECT_EQ(DateGet(2019366, &m, &d, &y), 1);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20200101);
  EXPECT_EQ(DateGet(2019999, &m, &d, &y), 999 - 365 - 366);
  EXPECT_EQ(y, 2021);
  // Hours and minutes outside their ranges carry, across a year's end too.
  EXPECT_DOUBLE_EQ(DateTimeSet(12, 31, 2020, 24, 0, 0), 2021001);
  EXPECT_DOUBLE_EQ(DateTimeSet(1, 1, 2021, -1, 0, 0), 2020366 + 23 / 24.0);
  EXPECT_DOUBLE_EQ(DateTimeSet(1, 1, 2020, 0, -30, 0), 2019365 + 23.5 / 24);
  EXPECT_DOUBLE_EQ(DateTimeSet(3, 15, 2019, 12, 90, 0), 2019074 + 13.5 / 24);
  EXPECT_DOUBLE_EQ(DateTimeSet(3, 15, 2019, 12, 0, 0), 2019074.5);
  // The date is that of the moment rounded to the minute, across the ends
  // of months and of common and leap years; the time of day is not rounded.
  struct LateCase {
    int32_t month, day, year, seconds, wantDate;
  } late[] = {
      {3, 15, 2019, 29, 20190315}, {3, 15, 2019, 30, 20190316}, {3, 15, 2019, 45, 20190316},
      {2, 28, 2019, 30, 20190301}, {2, 28, 2020, 30, 20200229}, {2, 29, 2020, 59, 20200301},
      {12, 31, 2019, 30, 20200101}, {12, 31, 2020, 29, 20201231}, {12, 31, 2020, 30, 20210101},
  };
  int32_t h, mi;
  double s;
  for (const LateCase &c : late) {
    double v = DateTimeSet(c.month, c.day, c.year, 23, 59, c.seconds);
    EXPECT_EQ(DateTimeGetDate(v, &m, &d, &y), c.wantDate / 100 % 100);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.wantDate) << c.year << "-" << c.month << "-" << c.day << " " << c.seconds;
    DateTimeGetTime(v, &h, &mi, &s);
    EXPECT_EQ(h * 10000 + mi * 100 + (int)s, 235900 + c.seconds);
  }
  // Absurd values give some date, never an overflow.
  for (double v : {1e300, -1e300, (double)NAN, (double)INFINITY, 2147483647999.5, -5.5}) {
    DateTimeGetDate(v, &m, &d, &y);
    DateTimeGetTime(v, &h, &mi, &s);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 24);
  }
  EXPECT_EQ(DateSet(1, 1, 2147483647), INT32_MAX);
  DateGet(INT32_MIN, &m, &d, &y);
  DateGet(INT32_MAX, nullptr, nullptr, nullptr);
  DateTimeSet(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 1e300);
  DateTimeSet(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, -1e300);

  EXPECT_DOUBLE_EQ(TimeOfDaySet(13, 30, 0), 13.5);
  EXPECT_DOUBLE_EQ(TimeOfDaySet(1, 30, 36), 1.51);
  TimeOfDayGet(13.5, &h, &mi, &s);
  EXPECT_EQ(h * 100 + mi, 1330);
  EXPECT_NEAR(s, 0, 1e-6);
  TimeOfDayGet(TimeOfDaySet(1, 29, 59.9999999), &h, &mi, &s); // a hair short of the minute
  EXPECT_EQ(h * 100 + mi, 130);
  EXPECT_NEAR(s, 0, 1e-5);
  TimeOfDayGet(-0.5, &h, &mi, &s);
  EXPECT_EQ(h * 100 + mi, 2330);
  TimeOfDayGet(49.25, &h, &mi, &s);
  EXPECT_EQ(h * 100 + mi, 115);
  for (double v : {1e300, -1e300, (double)NAN, (double)INFINITY}) {
    TimeOfDayGet(v, &h, &mi, &s);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 24);
    EXPECT_GE(mi, 0);
    EXPECT_LT(mi, 60);
  }
  std::mt19937_64 rng(1205);
  std::uniform_int_distribution<int> hour(0, 23), minute(0, 59), second(0, 59);
  for (int n = 0; n < 2000; n++) {
    int32_t a = hour(rng), b = minute(rng), c = second(rng);
    TimeOfDayGet(TimeOfDaySet(a, b, c), &h, &mi, &s);
    ASSERT_EQ(h * 100 + mi, a * 100 + b);
    ASSERT_NEAR(s, c, 1e-6);
  }
}

// Date steps against Python: n days (fine), n weeks (normal) and n months
// (coarse; a day past the month's end runs into the next month), from
// random dates and from every year's last and first days.
TEST_F(TimeDate, DateStepsMatchTimedelta) {
  std::vector<double> rows = RunPythonOracle(
      "import datetime, random\n"
      "random.seed(1123)\n"
      "def later(d, kind, n):\n"
      "    if kind == 1: return d + datetime.timedelta(days=n)\n"
      "    if kind == 0: return d + datetime.timedelta(days=7 * n)\n"
      "    m = d.month - 1 + n\n"
      "    first = datetime.date(d.year + m // 12, m % 12 + 1, 1)\n"
      "    return first + datetime.timedelta(days=d.day - 1)\n"
      "def row(d, kind, n):\n"
      "    e = later(d, kind, n)\n"
      "    print(d.year * 1000 + d.timetuple().tm_yday, kind, n, e.year * 1000 + e.timetuple().tm_yday)\n"
      "for y in range(1901, 2100):\n"
      "    for d in (datetime.date(y, 12, 31), datetime.date(y, 1, 1), datetime.date(y, 2, 28)):\n"
      "        for n in (-1, 1, 2):\n"
      "            for kind in (0, 1, 2):\n"
      "                row(d, kind, n)\n"
      "start = datetime.date(1910, 1, 1).toordinal()\n"
      "for i in range(3000):\n"
      "    d = datetime.date.fromordinal(start + random.randrange(60000))\n"
      "    kind = random.randrange(3)\n"
      "    n = random.randint(-1500, 1500) if kind == 1 else random.randint(-200, 200)\n"
      "    row(d, kind, n)\n",
      "");
  ASSERT_GT(rows.size(), 4u * 3000);
  ASSERT_EQ(rows.size() % 4, 0u);
  Value date("date");
  const uint32_t kFlags[] = {0, EXO_STEP_FINE, EXO_STEP_COARSE};
  for (size_t i = 0; i < rows.size(); i += 4) {
    date.d() = rows[i];
    date.step((int32_t)rows[i + 2], kFlags[(int)rows[i + 1]]);
    ASSERT_EQ(date.d(), rows[i + 3]) << "from " << rows[i] << " kind " << rows[i + 1] << " by " << rows[i + 2];
  }
  // The documented cases.
  date.d() = 2019365;
  date.step(1, EXO_STEP_FINE);
  EXPECT_EQ(date.d(), 2020001);
  date.d() = 2019031; // 31 January: 31 February is 3 March
  date.step(1, EXO_STEP_COARSE);
  EXPECT_EQ(date.d(), 2019062);
  date.d() = 2019335; // 1 December, a week on
  date.step(5, 0);
  EXPECT_EQ(date.d(), 2020005);
  date.d() = 2019001;
  date.step(INT32_MAX, EXO_STEP_FINE); // far ahead, but a date
  EXPECT_GT(date.d(), 2019001);
}

TEST_F(TimeDate, TimeValues) {
  Value t("time");
  struct Case {
    int32_t system;
    double seconds;
    const char *text;
  } cases[] = {
      {2, 3661.5, "01:01:01:15"}, {2, 90.5, "01:30:15"}, {2, -1.5, "-00:01:15"}, {1, 1.5, "45"},
      {0, 1.5, "1.5 s"},          {0, 2, "2.0 s"},       {3, 10, "16' +08"},
  };
  for (const Case &c : cases) {
    TimeSystemSet(c.system);
    t.d() = c.seconds;
    EXPECT_EQ(t.text(), c.text);
  }
  TimeSystemSet(0);
  t.d() = 1.0 / 3;
  EXPECT_EQ(t.raw(), "0.333333");
  t.d() = 2;
  EXPECT_EQ(t.raw(), "2.0");
  t.parseRaw("1:30");
  EXPECT_EQ(t.d(), 1);
  t.parse("1:30");
  EXPECT_NEAR(t.d(), 1 + 30 / 30.0, 1e-12);
  TimeSystemSet(1);
  t.parse("45");
  EXPECT_DOUBLE_EQ(t.d(), 1.5);
  TimeSystemSet(2);
  t.d() = 3661.5;
  EXPECT_EQ(t.text(6), "01:01");

  const std::pair<double, int> detents[] = {{10, 2}, {3, 1}, {3.5, 0}, {0, 2}, {-20.01, 2}, {3.02, 0}};
  for (auto [v, level] : detents) {
    t.d() = v;
    EXPECT_EQ(t.detent(), level) << v;
  }
  t.d() = 1.0;
  t.step(1, 0);
  EXPECT_DOUBLE_EQ(t.d(), 31 / 30.0);
  t.d() = 1.0;
  t.step(1, EXO_STEP_FINE); // one frame while snapping
  EXPECT_DOUBLE_EQ(t.d(), 31 / 30.0);
  TimeGlobalSetFrameSnap(0);
  t.d() = 1.0;
  t.step(1, EXO_STEP_FINE);
  EXPECT_DOUBLE_EQ(t.d(), 1.0 + 0.01 / 30);
  t.d() = 1.01;
  t.step(-2, EXO_STEP_COARSE); // whole seconds
  EXPECT_DOUBLE_EQ(t.d(), -1);
  double other = 2;
  EXPECT_EQ(t.type->method(t.type, t.v, EXO_M_COMPARE, &other), -1);
  EXPECT_EQ((intptr_t)t.type->info(t.type, nullptr, EXO_I_STORAGE, nullptr), EXO_STORE_FLOAT);

  Value dt("datetime");
  dt.d() = 2019074.5;
  EXPECT_EQ(dt.text(), " 3/15/2019 12:00");
  EXPECT_EQ(dt.raw(), " 3/15/2019 12:00");
  EXPECT_EQ(dt.text(8), " 3/15/2");
  dt.parse("3/15/2019 12:00:00");
  EXPECT_DOUBLE_EQ(dt.d(), 2019074.5);
  dt.parse("12/31/2020 23:30:30.5");
  EXPECT_DOUBLE_EQ(dt.d(), 2020366 + (23 * 3600 + 30 * 60 + 30.5) / 86400);
  EXPECT_EQ(dt.text(), "12/31/2020 23:30");
  dt.parseRaw("3/15/2019");
  EXPECT_DOUBLE_EQ(dt.d(), 2019074);
  dt.parse("");
  EXPECT_EQ(dt.d(), 0);
  dt.d() = 2019074.5;
  dt.step(3, EXO_STEP_FINE);
  EXPECT_DOUBLE_EQ(dt.d(), 2019074.5 + 3 / 1440.0);
  dt.step(-1, 0);
  EXPECT_DOUBLE_EQ(dt.d(), 2019074.5 + 3 / 1440.0 - 1 / 144.0);
  dt.d() = 2019074.3;
  EXPECT_EQ(dt.detent(), 0);

  Value date("date");
  date.d() = 2019074;
  EXPECT_EQ(date.text(), " 3/15/2019");
  EXPECT_EQ(date.raw(), " 3/15/2019");
  date.parse("12/31/2019");
  EXPECT_EQ(date.d(), 2019365);
  date.parseRaw("2019074");
  EXPECT_EQ(date.d(), 2019074);
  date.parseRaw("1/2/2003");
  EXPECT_EQ(date.d(), 2003002);
  date.parse("7/4");
  EXPECT_EQ(date.d(), MDYToDOY(7, 4, 0));
  date.d() = 2020366.9;
  EXPECT_EQ(date.text(), "12/31/2020");
  EXPECT_EQ(date.text(5), "12/3");

  Value tod("timeofday");
  tod.d() = 13.5;
  EXPECT_EQ(tod.text(), "13:30");
  EXPECT_EQ(tod.raw(), "13.5");
  EXPECT_EQ(tod.text(3), "13");
  tod.parse("13:30");
  EXPECT_EQ(tod.d(), 13.5);
  tod.parse("1:30:36");
  EXPECT_DOUBLE_EQ(tod.d(), 1.51);
  tod.parseRaw("7.25");
  EXPECT_EQ(tod.d(), 7.25);
  tod.d() = 13.5;
  tod.step(1, 0);
  EXPECT_DOUBLE_EQ(tod.d(), 13.5 + 2 / 60.0);
  tod.step(1, EXO_STEP_FINE);
  EXPECT_DOUBLE_EQ(tod.d(), 13.5 + 3 / 60.0);
  tod.step(-1, EXO_STEP_COARSE);
  EXPECT_DOUBLE_EQ(tod.d(), 13.5 + 3 / 60.0 - 10 / 60.0);
}

// Valid dates and times through raw text and back: dates exactly,
// date-times to the minute, times of day within the text's 4 decimals.
TEST_F(TimeDate, CalendarTextsReadBack) {
  std::mt19937_64 rng(5123);
  std::uniform_int_distribution<int> year(1, 9999), doy(1, 366), minute(0, 1439);
  Value date("date"), back("date"), dt("datetime"), dtBack("datetime");
  for (int n = 0; n < 3000; n++) {
    int32_t y = year(rng), d = doy(rng);
    if (d > MDYToDOY(12, 31, y))
      d = 365;
    date.d() = y * 1000 + d;
    back.parseRaw(date.raw().c_str());
    ASSERT_EQ(back.d(), date.d()) << date.raw();
    back.parse(date.text().c_str());
    ASSERT_EQ(back.d(), date.d()) << date.text();
    int m = minute(rng);
    dt.d() = y * 1000 + d + m / 1440.0 + 10.0 / 86400;
    dtBack.parseRaw(dt.raw().c_str());
    ASSERT_NEAR(dtBack.d(), y * 1000 + d + m / 1440.0, 1e-6) << dt.raw();
  }
}

}  // namespace
