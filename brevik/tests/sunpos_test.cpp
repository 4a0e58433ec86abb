// Dates and sun position: the calendar against Python's datetime, NREL's
// published SOLPOS test case, random times and places against PyEphem, the
// yearly daylight (polar days and nights included) against PyEphem, the
// replaced and rejected inputs, and the view angle.
#include <brevik/sunpos.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

const double kDeg = M_PI / 180.0;

// ---- Calendar ------------------------------------------------------------------

TEST(Calendar, TheEdgeCases) {
  EXPECT_EQ(MDYToDOY(3, 1, 2000), 61);
  EXPECT_EQ(MDYToDOY(3, 1, 1900), 60);
  EXPECT_EQ(MDYToDOY(13, 1, 2001), 335);
  EXPECT_EQ(MDYToDOY(0, 5, 2000), 5);  // held to January
  EXPECT_EQ(MDYToDOY(3, 1, -4), 61);   // remainder towards zero: -4 is a leap year
  EXPECT_EQ(MDYToDOY(3, 1, -100), 60);
  int32_t m = 0;
  EXPECT_EQ(DOYToDOM(60, 2000, &m), 29);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(DOYToDOM(400, 2001, &m), 31);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(DOYToDOM(0, 2001, &m), 1);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(DOYToDOM(366, 2001, nullptr), 31);  // no month wanted; 366 held to 365
  EXPECT_EQ(DOYToDOM(366, 2004, &m), 31);
  EXPECT_EQ(m, 12);
}

const char *kCalendarScript = R"(
import datetime
d = datetime.date(1900, 1, 1)
end = datetime.date(2100, 12, 31)
out = []
while d <= end:
    out.append("%d %d %d %d" % (d.year, d.month, d.day, d.timetuple().tm_yday))
    d += datetime.timedelta(days=1)
print("\n".join(out))
)";

TEST(Calendar, EveryDayFrom1900To2100AgreesWithPython) {
  std::vector<double> v = RunPythonOracle(kCalendarScript, "");
  ASSERT_EQ(v.size() % 4, 0u);
  ASSERT_GT(v.size(), 4u * 73000);
  int bad = 0;
  for (size_t i = 0; i < v.size(); i += 4) {
    int32_t y = (int32_t)v[i], mo = (int32_t)v[i + 1], d = (int32_t)v[i + 2];
    int32_t doy = (int32_t)v[i + 3], month = 0;
    if (MDYToDOY(mo, d, y) != doy || DOYToDOM(doy, y, &month) != d || month != mo) {
      if (++bad < 5) ADD_FAILURE() << y << "-" << mo << "-" << d << " is day " << doy;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(Calendar, TimeZoneSetStoresHalfHoursAndTimeZoneStaysZero) {
  EXPECT_EQ(TimeZoneSet(-3.7f), -7);
  EXPECT_EQ(TimeZoneSet(5.5f), 11);
  EXPECT_EQ(TimeZoneSet(NAN), 0);
  EXPECT_EQ(TimeZoneSet(3e9f), 0);
  EXPECT_EQ(TimeZone(), 0.0);
}

// ---- NREL's published case ---------------------------------------------------------

SunQuery Query(int day, int month, int year, int hour, int minute, float second, float zone,
               double latDeg, double lonDeg) {
  SunQuery q;
  q.day = day;
  q.month = month;
  q.year = year;
  q.hour = hour;
  q.minute = minute;
  q.second = second;
  q.timeZone = zone;
  q.longitude = lonDeg * kDeg;
  q.latitude = latDeg * kDeg;
  return q;
}

TEST(Solpos, DefaultsAreThePublishedOnes) {
  SolposRecord p;
  memset(&p, 0x5a, sizeof p);
  SolposInit(&p);
  EXPECT_EQ(p.day, -99);
  EXPECT_EQ(p.daynum, -999);
  EXPECT_EQ(p.function, SOLPOS_ALL);
  EXPECT_EQ(p.interval, 0);
  EXPECT_EQ(p.longitude, -999.0f);
  EXPECT_EQ(p.press, 1013.0f);
  EXPECT_EQ(p.solcon, 1367.0f);
  EXPECT_EQ(p.temp, 15.0f);
  EXPECT_EQ(p.sbwid, 7.6f);
  EXPECT_EQ(p.sbrad, 31.7f);
  EXPECT_EQ(p.sbsky, 0.04f);
}

// The test program that comes with SOLPOS 2.0 (stest00.c): 22 July 1999
// 09:45:37 EST at 33.65 N 84.43 W, 27 C, 1006 mb, a panel tilted at the
// latitude facing south-east; its printed results.
TEST(Solpos, NRELsPublishedTestCase) {
  SolposRecord p;
  SolposInit(&p);
  p.longitude = -84.43f;
  p.latitude = 33.65f;
  p.timezone = -5.0f;
  p.year = 1999;
  p.daynum = 203;
  p.hour = 9;
  p.minute = 45;
  p.second = 37;
  p.temp = 27.0f;
  p.press = 1006.0f;
  p.tilt = p.latitude;
  p.aspect = 135.0f;
  ASSERT_EQ(SolposCompute(&p), 0);
  EXPECT_EQ(p.month, 7);
  EXPECT_EQ(p.day, 22);
  struct {
    const char *name;
    float got;
    double published;
  } cases[] = {{"amass", p.amass, 1.335752},     {"azim", p.azim, 97.032875},
               {"cosinc", p.cosinc, 0.912569},   {"elevref", p.elevref, 48.409931},
               {"etr", p.etr, 989.668518},       {"etrn", p.etrn, 1323.239868},
               {"etrtilt", p.etrtilt, 1207.547363}, {"prime", p.prime, 1.037040},
               {"sbcf", p.sbcf, 1.201910},       {"sretr", p.sretr, 347.173431},
               {"ssetr", p.ssetr, 1181.111206},  {"unprime", p.unprime, 0.964283},
               {"zenref", p.zenref, 41.590069}};
  for (auto &c : cases) EXPECT_NEAR(c.got, c.published, 2e-6 * fabs(c.published)) << c.name;
}

TEST(SunAngles, NRELsCaseWithinTheAcceptedMargins) {
  SunQuery q = Query(22, 7, 1999, 9, 45, 37.0f, -5.0f, 33.65, -84.43);
  double az = 0, el = 0, rise = 0, set = 0;
  ASSERT_EQ(SunAngles(&q, &az, &el), 1);
  // Azimuth 0 south, positive east: 180 - 97.032875 degrees.  The published
  // elevation is at 27 C and 1006 mb; SunAngles refracts at 15 C and 1013 mb.
  EXPECT_NEAR(az / kDeg, 180.0 - 97.032875, 0.002);
  EXPECT_NEAR(el / kDeg, 48.409931, 0.002);
  ASSERT_EQ(SunTimes(&q, &rise, &set, nullptr), 1);
  EXPECT_NEAR(rise, 347.173431 / 60, 0.001);
  EXPECT_NEAR(set, 1181.111206 / 60, 0.001);
  EXPECT_EQ(SunTimes(&q, nullptr, nullptr, nullptr), 1);
}

TEST(SunAngles, OutOfRangeDatesAndTimesAreReplaced) {
  double az1, el1, az2, el2;
  SunQuery a = Query(10, 3, 1900, 11, 20, 5.0f, 1.0f, 48.0, 11.0);
  SunQuery b = a;
  b.year = 2000;
  ASSERT_EQ(SunAngles(&a, &az1, &el1), 1);
  ASSERT_EQ(SunAngles(&b, &az2, &el2), 1);
  EXPECT_EQ(az1, az2);
  EXPECT_EQ(el1, el2);
  // Month 13 becomes June, day 40 the first, minute 75 and second 99 zero,
  // hour 24 with minutes hour 0.
  struct {
    SunQuery bad, good;
  } cases[] = {
      {Query(10, 13, 2001, 11, 20, 5, 1, 48, 11), Query(10, 6, 2001, 11, 20, 5, 1, 48, 11)},
      {Query(40, 3, 2001, 11, 20, 5, 1, 48, 11), Query(1, 3, 2001, 11, 20, 5, 1, 48, 11)},
      {Query(10, 3, 2001, 11, 75, 99, 1, 48, 11), Query(10, 3, 2001, 11, 0, 0, 1, 48, 11)},
      {Query(10, 3, 2001, 24, 20, 5, 1, 48, 11), Query(10, 3, 2001, 0, 20, 5, 1, 48, 11)},
      {Query(10, 3, 2001, 11, 20, NAN, 1, 48, 11), Query(10, 3, 2001, 11, 20, 0, 1, 48, 11)},
      // A negative month takes the day of year, which the query does not
      // carry: day 180.
      {Query(10, -1, 2001, 11, 20, 5, 1, 48, 11), Query(29, 6, 2001, 11, 20, 5, 1, 48, 11)},
  };
  for (auto &c : cases) {
    ASSERT_EQ(SunAngles(&c.bad, &az1, &el1), 1);
    ASSERT_EQ(SunAngles(&c.good, &az2, &el2), 1);
    EXPECT_EQ(az1, az2);
    EXPECT_EQ(el1, el2);
  }
}

// The query of a packed date and a clock time, in standard time and in summer time (an hour
// ahead: before 01:00 the evening of the day before); each moment is Python datetime's, an hour back.
TEST(SunQueryAt, SummerTimeStepsBackAnHourAcrossDaysAndYears) {
  struct Case {
    double date, time;
    int32_t summer, year, month, day, hour, minute;
  } cases[] = {
      {2016172, 0.5, 1, 2016, 6, 19, 23, 30},   // 00:30 of 20 June: 23:30 of the 19th
      {2016001, 0.25, 1, 2015, 12, 31, 23, 15}, // New Year's day: the year before's last day
      {2017001, 0.75, 1, 2016, 12, 31, 23, 45}, // after a leap year, its 366th day
      {2016061, 0.5, 1, 2016, 2, 29, 23, 30},   // 1 March of a leap year: 29 February
      {2016172, 14.5, 1, 2016, 6, 20, 13, 30},  // in the day, only the hour
      {2016172, 0.5, 0, 2016, 6, 20, 0, 30},    // standard time as it stands
      {1949060, 0.5, 1, 2000, 2, 29, 23, 30},   // a year before 1950 counts as 2000 (1 March)
  };
  for (const Case &c : cases) {
    SunQuery q;
    SunQueryAt(&q, c.date, c.time, 1.0, 0.3, -0.2, c.summer);
    EXPECT_EQ(q.year, c.year) << c.date;
    EXPECT_EQ(q.month, c.month) << c.date;
    EXPECT_EQ(q.day, c.day) << c.date;
    EXPECT_EQ(q.hour, c.hour) << c.date;
    EXPECT_EQ(q.minute, c.minute) << c.date;
    EXPECT_FLOAT_EQ(q.timeZone, 1.0f);
    EXPECT_DOUBLE_EQ(q.longitude, 0.3);
    EXPECT_DOUBLE_EQ(q.latitude, -0.2);
  }
}

TEST(SunAngles, BadZoneOrPlaceIsRejectedAndLeavesTheOutputs) {
  const SunQuery bad[] = {Query(1, 1, 2000, 12, 0, 0, 13, 10, 10),
                          Query(1, 1, 2000, 12, 0, 0, NAN, 10, 10),
                          Query(1, 1, 2000, 12, 0, 0, 0, 91, 10),
                          Query(1, 1, 2000, 12, 0, 0, 0, 10, -181),
                          Query(1, 1, 2000, 12, 0, 0, 0, NAN, 10)};
  for (const SunQuery &q : bad) {
    double az = 7, el = 7, rise = 7, set = 7, day = 7;
    EXPECT_EQ(SunAngles(&q, &az, &el), 0);
    EXPECT_EQ(SunTimes(&q, &rise, &set, &day), 0);
    EXPECT_EQ(az + el + rise + set + day, 35.0);
  }
  SolposRecord p;
  SolposInit(&p);
  p.year = 2000, p.daynum = 100, p.hour = 12, p.minute = p.second = 0;
  p.timezone = 0, p.latitude = 10, p.longitude = 10;
  p.temp = 150;
  p.sbwid = 0.5f;
  EXPECT_EQ(SolposCompute(&p), (1 << SOLPOS_TEMP_ERROR) | (1 << SOLPOS_SBWID_ERROR));
  p.temp = 15, p.sbwid = 7.6f, p.function = SOLPOS_GEOM, p.sbrad = 150;
  EXPECT_EQ(SolposCompute(&p), 1 << SOLPOS_SBRAD_ERROR);  // checked even without the band
}

// ---- Against PyEphem ------------------------------------------------------------------

const char *kEphemScript = R"(
import sys, datetime, math, ephem
v = [float(t) for t in sys.stdin.read().split()]
out = []
for i in range(0, len(v), 9):
    y, mo, d, h, mi, s, tz, lat, lon = v[i:i + 9]
    when = datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s)) - \
        datetime.timedelta(hours=tz)
    o = ephem.Observer()
    o.date = ephem.Date(when)
    o.lat, o.lon = lat, lon
    o.elevation, o.pressure, o.temp = 0, 1013, 15
    sun = ephem.Sun(o)
    out.append("%.12f %.12f" % (float(sun.alt), float(sun.az)))
print("\n".join(out))
)";

// Unit vector of an elevation and an azimuth from north towards east.
void NorthEastUp(double el, double azNorth, double v[3]) {
  v[0] = cos(el) * sin(azNorth);
  v[1] = cos(el) * cos(azNorth);
  v[2] = sin(el);
}

TEST(SunAngles, RandomTimesAndPlacesAgreeWithPyEphem) {
  std::mt19937 rng(1999);
  const int n = 900;
  std::vector<SunQuery> qs;
  std::string input;
  const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < n; i++) {
    int year = 1950 + (int)(rng() % 101), month = 1 + (int)(rng() % 12);
    int day = 1 + (int)(rng() % monthDays[month - 1]);
    SunQuery q = Query(day, month, year, (int)(rng() % 24), (int)(rng() % 60),
                       (float)(rng() % 60), (float)((int)(rng() % 49) - 24) * 0.5f,
                       std::uniform_real_distribution<double>(-89.5, 89.5)(rng),
                       std::uniform_real_distribution<double>(-180, 180)(rng));
    qs.push_back(q);
    double row[9] = {(double)q.year, (double)q.month, (double)q.day, (double)q.hour,
                     (double)q.minute, q.second, q.timeZone, q.latitude, q.longitude};
    AppendNumbers(&input, row, 9);
  }
  std::vector<double> ref = RunPythonOracle(kEphemScript, input);
  ASSERT_EQ(ref.size(), 2u * n);
  int compared = 0;
  double worst = 0;
  for (int i = 0; i < n; i++) {
    double alt = ref[2 * i], azNorth = ref[2 * i + 1];
    if (alt < 10 * kDeg) continue;
    double az, el;
    ASSERT_EQ(SunAngles(&qs[i], &az, &el), 1);
    double a[3], b[3];
    NorthEastUp(el, M_PI - az, a);  // ours: 0 south, positive east
    NorthEastUp(alt, azNorth, b);
    double sep = atan2(hypot(a[1] * b[2] - a[2] * b[1],
                             hypot(a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])),
                       a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
    worst = fmax(worst, sep / kDeg);
    EXPECT_LT(sep / kDeg, 0.02) << "query " << i;
    EXPECT_NEAR(el, alt, 0.02 * kDeg) << "query " << i;
    compared++;
  }
  EXPECT_GE(compared, 300);
  RecordProperty("worst_degrees", std::to_string(worst));
}

// The fraction of each day the sun's centre is above the geometric horizon,
// sampled every 10 minutes of local standard time, summed over the year.
const char *kDaylightScript = R"(
import sys, datetime, ephem
v = [float(t) for t in sys.stdin.read().split()]
for i in range(0, len(v), 4):
    year, tz, lat, lon = v[i:i + 4]
    o = ephem.Observer()
    o.lat, o.lon, o.elevation, o.pressure = lat, lon, 0, 0
    sun = ephem.Sun()
    start = datetime.datetime(int(year), 1, 1) - datetime.timedelta(hours=tz)
    days = (datetime.datetime(int(year) + 1, 1, 1) - datetime.datetime(int(year), 1, 1)).days
    up = 0
    for k in range(days * 144):
        o.date = ephem.Date(start + datetime.timedelta(minutes=10 * k + 5))
        sun.compute(o)
        up += sun.alt > 0
    print(up / 6.0)
)";

TEST(SunTimes, YearlyDaylightAgreesWithPyEphemAlsoWithPolarDays) {
  struct Place {
    double lat, lon;
    float zone;
  } places[] = {{0.5, 10, 1}, {47, -122, -8}, {70, 25, 1}, {-80, 166, 12}};
  std::string input;
  for (const Place &p : places) {
    double row[4] = {2001, p.zone, p.lat * kDeg, p.lon * kDeg};
    AppendNumbers(&input, row, 4);
  }
  std::vector<double> ref = RunPythonOracle(kDaylightScript, input);
  ASSERT_EQ(ref.size(), 4u);
  for (int i = 0; i < 4; i++) {
    SunQuery q = Query(1, 6, 2001, 12, 0, 0, places[i].zone, places[i].lat, places[i].lon);
    double total = -1;
    ASSERT_EQ(SunTimes(&q, nullptr, nullptr, &total), 1);
    EXPECT_NEAR(total, ref[i], 0.01 * ref[i]) << "latitude " << places[i].lat;
  }
  // At 80 S the sun neither rises in June nor sets in December.
  SunQuery june = Query(21, 6, 2001, 12, 0, 0, 12, -80, 166);
  SunQuery dec = Query(21, 12, 2001, 12, 0, 0, 12, -80, 166);
  double rise, set;
  ASSERT_EQ(SunTimes(&june, &rise, &set, nullptr), 1);
  EXPECT_NEAR(rise, 2999.0 / 60, 1e-4);
  EXPECT_NEAR(set, -2999.0 / 60, 1e-4);
  ASSERT_EQ(SunTimes(&dec, &rise, &set, nullptr), 1);
  EXPECT_NEAR(rise, -2999.0 / 60, 1e-4);
  EXPECT_NEAR(set, 2999.0 / 60, 1e-4);
}

TEST(SunTimes, DaylightCountsEveryDayOfALeapYear) {
  // On the equator the sun's centre is 12 hours above the geometric horizon.
  SunQuery common = Query(1, 1, 2001, 12, 0, 0, 0, 0, 0);
  SunQuery leap = Query(1, 1, 2004, 12, 0, 0, 0, 0, 0);
  double a, b;
  ASSERT_EQ(SunTimes(&common, nullptr, nullptr, &a), 1);
  ASSERT_EQ(SunTimes(&leap, nullptr, nullptr, &b), 1);
  EXPECT_NEAR(a / 365, 12.0, 0.01);
  EXPECT_NEAR(b / 366, a / 365, 0.01);
}

// ---- View angle --------------------------------------------------------------------------

// The sun of azimuth az (0 south, positive east) and elevation el: with Y up X east, Y up, Z
// south; with Z up the Y-up scene turned half a turn about the axis n midway between Y and Z
// (v -> 2 (n.v) n - v, carrying Y onto Z, a proper rotation), the frame the sun light's
// place and moment turn it to.  A mirror of the Y-up sun (east kept as +X) is not a Z-up sun.
TEST(SunViewAngle, AnglesToTheSunForBothUpAxes) {
  const double az = 0.7, el = 0.4;
  const double yUp[3] = {sin(az) * cos(el), sin(el), cos(az) * cos(el)};
  const double n[3] = {0, M_SQRT1_2, M_SQRT1_2};
  const double along = n[1] * yUp[1] + n[2] * yUp[2];
  const double zUp[3] = {2 * along * n[0] - yUp[0], 2 * along * n[1] - yUp[1], 2 * along * n[2] - yUp[2]};
  ASSERT_NEAR(zUp[2], sin(el), 1e-15);  // the turn takes the sun's height onto Z
  double mirrored[3] = {-zUp[0], zUp[1], zUp[2]};
  EXPECT_NEAR(SunViewAngle(mirrored, az, el, 2), 2 * asin(fabs(yUp[0])), 1e-7);
  for (int up : {1, 2}) {
    double sun[3];
    for (int i = 0; i < 3; i++)
      sun[i] = up == 1 ? yUp[i] : zUp[i];
    double d[3] = {3 * sun[0], 3 * sun[1], 3 * sun[2]};
    EXPECT_NEAR(SunViewAngle(d, az, el, up), 0.0, 1e-7);
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-15);  // normalised in place
    double opposite[3] = {-sun[0], -sun[1], -sun[2]};
    EXPECT_NEAR(SunViewAngle(opposite, az, el, up), M_PI, 1e-7);
    double zenith[3] = {0, 0, 0};
    zenith[up] = 2;
    EXPECT_NEAR(SunViewAngle(zenith, az, el, up), M_PI / 2 - el, 1e-12);
  }
  double z[3] = {0, 0, 0};
  EXPECT_EQ(SunViewAngle(z, az, el, 1), 0.0);
  EXPECT_EQ(z[0] + z[1] + z[2], 0.0);
  double y[3] = {0, 5, 0};
  EXPECT_EQ(SunViewAngle(y, az, el, 7), SunViewAngle(y, az, el, 1));  // taken as Y up
}

}  // namespace
