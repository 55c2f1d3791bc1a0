PARAMS = {'n': 20, 'vol_ratio': 1.5}


def signals(df, p):
    n = int(p['n'])
    high_n = REF(HHV(df['high'], n), 1)
    vol_ma = MA(df['volume'], n)
    entry = (df['close'] > high_n) & (df['volume'] > vol_ma * p['vol_ratio'])
    leave = df['close'] < MA(df['close'], 10)
    return entry, leave


def rank(df, p):
    return MA(df['amount'], 20)
