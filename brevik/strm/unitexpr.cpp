/*
** Unit expressions: the operator-precedence evaluator over (value, unit
** power) pairs, and the term readers of pixels, percentages, angles and
** focal lengths.
**
** Each bracket level has its own stack of at most 10 entries: operands
** wait there only while precedences rise (three levels), so a level never
** holds more than four.  Brackets recurse, and the recursion is bounded, so
** a text of many "(" cannot exhaust the thread's stack.
*/
#include <math.h>
#include <string.h>

#include "brevik/token.h"
#include "exoint.h"
#include "parlo/compare.h"
#include "parlo/lang.h"

namespace {

enum { OP_NONE = 0, OP_OPERAND = 1, OP_ADD = 2, OP_SUB = 3, OP_MUL = 4, OP_DIV = 5, OP_POW = 6 };

const int kPrecedence[7] = {-1, -1, 1, 1, 2, 2, 3};

const int kMaxDepth = 64;
const int kStackSize = 10;

struct Entry {
  ExprTerm term;
  int op;
};

struct Stack {
  Entry e[kStackSize];
  int top = -1;
  double sign = 1;
};

int OperatorOf(char c) {
  switch (c) {
  case '+': return OP_ADD;
  case '-': return OP_SUB;
  case '*': return OP_MUL;
  case '/': return OP_DIV;
  case '^': return OP_POW;
  default: return OP_NONE;
  }
}

/* a.power * b rounded as Dnint, kept within 32 bits. */
int32_t PowerOfPower(int32_t power, double b) { return ExoRoundInt((double)power * b); }

void Combine(Entry *a, const Entry *b, const ExprTermOps *ops) {
  ExprTerm &x = a->term;
  const ExprTerm &y = b->term;
  switch (a->op) {
  case OP_ADD:
  case OP_SUB: {
    int32_t m = x.power > y.power ? x.power : y.power;
    double u = ops->scale(x.value, (int32_t)((int64_t)m - x.power));
    double v = ops->scale(y.value, (int32_t)((int64_t)m - y.power));
    x.value = a->op == OP_ADD ? u + v : u - v;
    x.power = m;
    break;
  }
  case OP_MUL:
    x.value *= y.value;
    x.power = (int32_t)((int64_t)x.power + y.power);
    break;
  case OP_DIV:
    x.value /= y.value;
    x.power = (int32_t)((int64_t)x.power - y.power);
    break;
  case OP_POW:
    x.power = PowerOfPower(x.power, y.value);
    x.value = pow(x.value, y.value);
    break;
  default: break;
  }
  a->op = OP_NONE;
}

void Reduce(Stack *s, int precedence, const ExprTermOps *ops) {
  while (s->top > 0 && kPrecedence[s->e[s->top - 1].op] >= precedence) {
    Combine(&s->e[s->top - 1], &s->e[s->top], ops);
    s->top--;
  }
}

void PushOperand(Stack *s, const ExprTerm &t) {
  if (s->top >= 0 && s->e[s->top].op == OP_NONE)
    return; /* two operands in a row: the second is dropped */
  if (s->top + 1 >= kStackSize)
    return;
  Entry &e = s->e[++s->top];
  e.term.value = s->sign * t.value;
  e.term.power = t.power;
  e.op = OP_NONE;
  s->sign = 1;
}

/*
** Evaluates one bracket level.  *halt is set where a "(" lies too deep;
** every level then ends where it is.
*/
const char *Evaluate(const char *text, const ExprTermOps *ops, ExprTerm *result, int stop, int depth,
                     bool *halt) {
  Stack s;
  const char *p = text;
  for (;;) {
    p = PullWhite(p);
    if (!p || !*p || (stop && *p == stop))
      break;
    int op = OperatorOf(*p);
    if (*p == '(') {
      if (depth >= kMaxDepth) {
        *halt = true;
        break;
      }
      ExprTerm group;
      p = Evaluate(p + 1, ops, &group, ')', depth + 1, halt);
      if (*halt)
        break;
      if (*p == ')')
        p++;
      PushOperand(&s, group);
    } else if (op != OP_NONE) {
      p++;
      if (s.top < 0 || s.e[s.top].op != OP_NONE) {
        if (op == OP_SUB)
          s.sign = -s.sign;
      } else {
        Reduce(&s, kPrecedence[op], ops);
        s.e[s.top].op = op;
      }
    } else {
      ExprTerm t = {0, 0};
      const char *next = ops->read(p, &t);
      if (!next)
        break;
      p = next;
      PushOperand(&s, t);
    }
  }
  Reduce(&s, -1, ops);
  if (s.top >= 0) {
    *result = s.e[0].term;
  } else {
    result->value = 0;
    result->power = 0;
  }
  return p ? p : text;
}

}  // namespace

const char *EvaluateUnitExpression(const char *text, const ExprTermOps *ops, ExprTerm *result) {
  bool halt = false;
  return Evaluate(text, ops, result, 0, 0, &halt);
}

const char *EvaluateUnitSubexpression(const char *text, const ExprTermOps *ops, ExprTerm *result,
                                      int stop) {
  bool halt = false;
  return Evaluate(text, ops, result, stop, 0, &halt);
}

double TermsEvaluate(const char *text, const ExprTermOps *ops) {
  ExprTerm t;
  EvaluateUnitExpression(text, ops, &t);
  return t.value;
}

double TermsEvaluateScaled(const char *text, const ExprTermOps *ops) {
  ExprTerm t;
  EvaluateUnitExpression(text, ops, &t);
  return ops->scale(t.value, (int32_t)(1 - (int64_t)t.power));
}

/* ---- Term readers of the value types --------------------------------------- */

const char *PullPixelTerm(const char *text, ExprTerm *term) {
  const char *p = TermPullNumber(text, term);
  if (!p)
    return nullptr;
  if (ParloMatch(p, "pixels", PARLO_MATCH_COUNT, 6)) {
    term->power = 1;
    return p + 6;
  }
  return p;
}

const char *PullPercentTerm(const char *text, ExprTerm *term) {
  const char *p = TermPullNumber(text, term);
  if (!p)
    return nullptr;
  if (*p == '%') {
    term->value *= 0.01;
    term->power = 1;
    return p + 1;
  }
  return p;
}

double ScalePercentTerm(double value, int32_t n) {
  return PercentSystemGet() != 0 ? value : UnitsRepeat(value, 0.01, 0, n);
}

static const double kRadiansPerDegree = 0.017453292519943295;

const char *PullAngleTerm(const char *text, ExprTerm *term) {
  const char *p = TermPullNumber(text, term);
  if (!p)
    return nullptr;
  const char *degree = ParloSpecial(PARLO_SPECIAL_DEGREE);
  size_t n = degree ? strlen(degree) : 0;
  bool marked = n && strncmp(p, degree, n) == 0;
  if (marked) {
    term->value *= kRadiansPerDegree;
    term->power = 1;
    p += n;
  }
  double minutes, seconds = 0;
  const char *q = PullUDouble(p, &minutes);
  if (q) {
    q = PullWhite(q);
    if (*q == '\'') {
      p = q + 1;
      const char *r = PullUDouble(p, &seconds);
      if (r) {
        r = PullWhite(r);
        if (*r == '"')
          p = r + 1;
        else
          seconds = 0;
      }
      double x = minutes + seconds / 60;
      if (marked)
        term->value += x / 60 * kRadiansPerDegree;
      else
        term->value = (term->value + x / 60) * kRadiansPerDegree;
      term->power = 1;
    }
  }
  return p;
}

double ScaleAngleTerm(double value, int32_t n) { return UnitsRepeat(value, kRadiansPerDegree, 0, n); }

const char *PullFocalLengthTerm(const char *text, ExprTerm *term) {
  const char *p = TermPullNumber(text, term);
  if (!p)
    return nullptr;
  if (*p == '"') {
    term->value *= 0.0254;
    term->power = 1;
    p++;
  } else if (*p == '\'') {
    term->value *= 0.30479999999999996;
    term->power = 1;
    p++;
    double inches;
    const char *r = PullUDouble(p, &inches);
    if (r) {
      r = PullWhite(r);
      if (*r == '"') {
        term->value += inches * 0.0254;
        p = r + 1;
      }
    }
  } else if (size_t n = TermNameLength(p, 0)) {
    const UnitDef *u = TermFindUnit(kDistanceSuffixes, p, n);
    if (u) {
      term->value = UnitToSI(u, term->value);
      term->power = 1;
    }
    p += n;
  }
  if (term->power == 0)
    term->value *= 0.001;
  return p;
}

double ScaleFocalLengthTerm(double value, int32_t) { return value; }

const ExprTermOps kTermsPixel = {PullPixelTerm, ScalePlainTerm};
const ExprTermOps kTermsPercent = {PullPercentTerm, ScalePercentTerm};
const ExprTermOps kTermsAngle = {PullAngleTerm, ScaleAngleTerm};
const ExprTermOps kTermsFocalLength = {PullFocalLengthTerm, ScaleFocalLengthTerm};
